// ThriftClient and ThriftApplicationException, the Python face of remote calls.
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/connection.hpp"
#include "parser/model.hpp"
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json.hpp"
#include "python/classes.hpp"
#include "python/codec.hpp"
#include "python/parser_object.hpp"
#include "python/types.hpp"

namespace velmora::py {
namespace {

using net::IoResult;
using protocol::IoError;
using protocol::MessageType;

// ---------------------------------------------------------------------------------------
// ThriftApplicationException: an Exception whose args are (message, type_).

struct AppExceptionObject {
    PyBaseExceptionObject base;
    PyObject* message;  // str, owned
    std::int32_t type;
};

// Valid only for instances of ThriftApplicationException or a subclass, since the cast does no
// checking.
AppExceptionObject* as_app(PyObject* o) noexcept { return reinterpret_cast<AppExceptionObject*>(o); }

// Checks that message is a str and type_ a 32-bit integer, then builds args as (message, int)
// whatever the calling style. For example, ThriftApplicationException(type_=3, message="x") and
// ThriftApplicationException("x", 3) both end with args ("x", 3).
PyObject* app_exception_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[2];
    if (!parse_args("ThriftApplicationException", args, kwargs, {{"message"}, {"type_"}}, a)) return nullptr;
    std::string_view text;
    std::int32_t code = 0;
    if (!arg_str("message", a[0], text) || !arg_i32("type_", a[1], code)) return nullptr;
    // A fresh int is built from the converted code rather than reusing a[1], so args always hold a
    // plain int equal to type_.
    Ref code_obj = Ref::steal(PyLong_FromLong(code));
    if (!code_obj) return nullptr;
    Ref normalized = Ref::steal(PyTuple_Pack(2, a[0], code_obj.get()));
    if (!normalized) return nullptr;
    // Exception's own tp_new allocates the object with the requested type, which may be a
    // subclass. It receives the normalized tuple and no keywords.
    PyObject* self = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, normalized.get(), nullptr);
    if (!self) return nullptr;
    // BaseException's constructor stores the args it is given; make sure they are ours.
    if (PyObject_SetAttrString(self, "args", normalized.get()) < 0) {
        // The half-built object is dropped before message is set, so clear and dealloc see that
        // field still null from allocation.
        Py_DECREF(self);
        return nullptr;
    }
    // A new reference to the caller's str. It is released by clear or dealloc.
    as_app(self)->message = Ref::borrow(a[0]).release();
    as_app(self)->type = code;
    return self;
}

// Construction is complete in tp_new; BaseException's own init would reject keywords.
int app_exception_init(PyObject*, PyObject*, PyObject*) noexcept { return 0; }

// The owned message is visited first, then Exception's traversal handles the base fields such as
// args.
int app_exception_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_app(self)->message);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

// Clears the field this type adds, then lets Exception clear its own fields.
int app_exception_clear(PyObject* self) noexcept {
    Py_CLEAR(as_app(self)->message);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

// The type is read up front because the base dealloc frees the object. The reference every
// heap-type instance holds on its type is dropped only after that.
void app_exception_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_app(self)->message);
    reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_dealloc(self);
    Py_DECREF(type);
}

// str() is the message alone, or "" once the field has been cleared.
PyObject* app_exception_str(PyObject* self) noexcept {
    PyObject* m = as_app(self)->message;
    return m ? Ref::borrow(m).release() : PyUnicode_FromString("");
}

// Produces text like ThriftApplicationException(type=3, message=<quoted>), with the message passed
// through debug_quoted. A message that cannot be read as UTF-8 makes repr fail instead of printing
// part of it.
PyObject* app_exception_repr(PyObject* self) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string_view text;
        if (PyObject* m = as_app(self)->message) {
            Utf8View v = utf8(m);
            if (!v.ok) return nullptr;
            text = v.text;
        }
        std::string r = "ThriftApplicationException(type=" + std::to_string(as_app(self)->type) +
                        ", message=" + debug_quoted(text) + ")";
        return str(r).release();
    });
}

// Both attributes are read-only: no setter is given. message returns a new reference to the stored
// str.
PyObject* app_exception_get_message(PyObject* self, void*) noexcept { return app_exception_str(self); }
PyObject* app_exception_get_type(PyObject* self, void*) noexcept { return PyLong_FromLong(as_app(self)->type); }

PyGetSetDef app_exception_getset[] = {
    {"message", &app_exception_get_message, nullptr, nullptr, nullptr},
    {"type_", &app_exception_get_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type derives from Exception. tp_new builds the whole instance, and tp_init is a no-op, so
// construction happens exactly once.
TypeDecl declare_app_exception() {
    return TypeDecl{
        .name = "ThriftApplicationException",
        .basicsize = sizeof(AppExceptionObject),
        .doc = "ThriftApplicationException(message, type_)\n--\n\n"
               "A Thrift application-level exception returned by the remote server.",
        .base = PyExc_Exception,
        .constructible = true,
        .gc = true,
        .slots = {{Py_tp_new, reinterpret_cast<void*>(&app_exception_new)},
                  {Py_tp_init, reinterpret_cast<void*>(&app_exception_init)},
                  {Py_tp_traverse, reinterpret_cast<void*>(&app_exception_traverse)},
                  {Py_tp_clear, reinterpret_cast<void*>(&app_exception_clear)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(&app_exception_dealloc)},
                  {Py_tp_str, reinterpret_cast<void*>(&app_exception_str)},
                  {Py_tp_repr, reinterpret_cast<void*>(&app_exception_repr)}},
        .getset = app_exception_getset,
    };
}

// Built on first use through thrift_application_exception_type, which raise_application_exception
// goes through.
LazyType app_exception_lazy{&declare_app_exception};

// ---------------------------------------------------------------------------------------
// ThriftClient.
//
// Threads and locks. A call encodes its message with the interpreter lock held, then
// releases the interpreter lock, and only then takes `connection_mutex`, which it holds for
// the whole send-and-receive exchange; it re-takes the interpreter lock after releasing the
// mutex. `open` (for the final swap), `close` and `is_open` also wait for the mutex with the
// interpreter lock released, so a call whose reply needs the interpreter lock (a server with
// a plain Python handler in this process) can always finish. Lock order: the interpreter lock
// is never requested while `connection_mutex` is held. The runtime (`io_context`) is driven
// only by the thread that holds `connection_mutex`; connecting is synchronous on the calling
// thread and never runs it.

struct ClientMethod {
    // Shared with the service record. client_call copies this pointer before the exchange, so the
    // record stays alive for the whole call.
    std::shared_ptr<const MethodRecord> record;
    // Entry i names arguments[i] of the record. encode_call looks each one up in the call's
    // kwargs.
    std::vector<Ref> argument_names;  // str of each argument's name, for the keyword lookup
};

// State behind one Python ThriftClient. The configuration fields are read by calls and written by
// the setters; connection belongs to whoever holds connection_mutex.
struct ClientPayload {
    ClientPayload(std::unique_ptr<asio::io_context> context, const ServiceRecord& service, std::string host_text,
                  std::uint16_t port_number)
        : runtime_owner(std::move(context)), service_name(service.name), host(std::move(host_text)), port(port_number) {}

    // Must be declared before runtime, which binds a reference to the context it owns. Reordering
    // these members would bind that reference before the pointer is set.
    std::unique_ptr<asio::io_context> runtime_owner;
    asio::io_context& runtime = *runtime_owner;
    std::string service_name;
    std::vector<ClientMethod> methods;
    TextMap<std::size_t> method_index;  // name -> position in methods; a later duplicate wins
    std::string host;
    std::uint16_t port;
    // Starts empty until set_parser installs a parser's struct map. Calls copy the shared pointer,
    // so replacing it never disturbs a call in flight.
    SharedStructMap struct_map = empty_struct_map();
    TransportType transport = TransportType::Framed;
    ProtocolType protocol = ProtocolType::Binary;
    std::atomic<std::int32_t> next_seq_id{0};  // wraps at the 32-bit limit
    std::mutex connection_mutex;
    // Null when not open. open swaps in a new one, and close or dealloc reset it.
    std::unique_ptr<net::Connection> connection;  // guarded by connection_mutex
    // Taken shared by open, close, is_open, __enter__, __exit__ and call, and exclusively by the
    // setters and set_parser. A setter that cannot get exclusive access fails with an error set.
    BorrowFlag borrow;
};

using ClientObject = Object<ClientPayload>;

ClientPayload& client_of(PyObject* self) noexcept { return ClientObject::of(self); }

// Runs `body` holding `connection_mutex`, which is waited for with the interpreter lock
// released; the mutex is released before the interpreter lock is taken back.
template <class F>
auto with_connection_lock(ClientPayload& c, F&& body) {
    // Declared before the lock_guard, so it is destroyed after it. The mutex is therefore unlocked
    // before the interpreter lock is requested again, which keeps the lock order.
    ReleaseGil unlocked;
    std::lock_guard lock(c.connection_mutex);
    return body();
}

// Parses service, host and port plus optional transport and protocol, then builds the method
// table. Defaults are Framed transport and Binary protocol.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[5] = {};
        if (!parse_args("ThriftClient", args, kwargs,
                        {{"service"}, {"host"}, {"port"}, {"transport", false}, {"protocol", false}}, a))
            return nullptr;
        const ServiceRecord* service = service_record("service", a[0]);
        if (!service) return nullptr;
        std::string_view host;
        std::uint16_t port = 0;
        if (!arg_str("host", a[1], host) || !arg_u16("port", a[2], port)) return nullptr;
        TransportType transport = TransportType::Framed;
        ProtocolType protocol = ProtocolType::Binary;
        if (a[3] && !transport_type_from("transport", a[3], transport)) return nullptr;
        if (a[4] && !protocol_type_from("protocol", a[4], protocol)) return nullptr;

        // Creating the runtime may fail with a system error (it allocates its scheduler).
        std::unique_ptr<asio::io_context> runtime;
        try {
            // A concurrency hint of 1: the context is only ever run by the single thread that
            // holds connection_mutex.
            runtime = std::make_unique<asio::io_context>(1);
        } catch (const std::system_error& e) {
            PyErr_Format(PyExc_OSError, "asio runtime: %s", e.what());
            return nullptr;
        }
        // Ownership passes to owner at once, so every early return below releases the half-built
        // client.
        PyObject* self = make_object<ClientPayload>(type, std::move(runtime), *service, std::string(host), port);
        if (!self) return nullptr;
        Ref owner = Ref::steal(self);
        ClientPayload& c = client_of(self);
        c.transport = transport;
        c.protocol = protocol;
        c.methods.reserve(service->methods.size());
        for (const auto& method : service->methods) {
            ClientMethod m{method, {}};
            m.argument_names.reserve(method->arguments.size());
            for (const ThriftField& arg : method->arguments) {
                Ref name = str(arg.name);
                if (!name) return nullptr;
                // Interning replaces the pointer held in name with the interned string. The
                // keyword dict lookup in encode_call can then usually match by identity.
                PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&name));
                m.argument_names.push_back(std::move(name));
            }
            // With insert_or_assign, a later method of the same name takes the index, so call()
            // reaches the last one. The earlier entry remains in methods.
            c.method_index.insert_or_assign(method->name, c.methods.size());
            c.methods.push_back(std::move(m));
        }
        return owner.release();
    });
}

// ----- configuration

PyObject* client_get_transport(PyObject* self, void*) noexcept {
    // Returns the shared enumeration singleton for the current variant, or nullptr with the error
    // set.
    return transport_type_object(client_of(self).transport).release();
}
PyObject* client_get_protocol(PyObject* self, void*) noexcept {
    return protocol_type_object(client_of(self).protocol).release();
}

// A null value means the attribute is being deleted, which is refused.
int client_set_transport(PyObject* self, PyObject* value, void*) noexcept {
    ClientPayload& c = client_of(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    TransportType t;
    // Converted before taking exclusive access, so a wrong type raises TypeError without touching
    // the borrow flag.
    if (!transport_type_from("transport", value, t)) return -1;
    ExclusiveBorrow access(c.borrow);
    if (!access.ok()) return -1;
    c.transport = t;
    return 0;
}

int client_set_protocol(PyObject* self, PyObject* value, void*) noexcept {
    ClientPayload& c = client_of(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    ProtocolType p;
    if (!protocol_type_from("protocol", value, p)) return -1;
    ExclusiveBorrow access(c.borrow);
    if (!access.ok()) return -1;
    c.protocol = p;
    return 0;
}

PyObject* client_set_parser(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("set_parser", args, kwargs, {{"parser"}}, a)) return nullptr;
        PyTypeObject* parser_type = thrift_parser_type();
        // The argument must be an instance of ThriftParser. A failure to create that type also
        // ends here with its error set.
        if (!parser_type || !arg_instance("parser", a[0], parser_type)) return nullptr;
        ClientPayload& c = client_of(self);
        ExclusiveBorrow access(c.borrow);
        if (!access.ok()) return nullptr;
        // Read while exclusive access is held. Calls already in progress keep the map they copied.
        SharedStructMap map = parser_struct_map(a[0]);
        if (!map) return nullptr;
        c.struct_map = std::move(map);
        Py_RETURN_NONE;
    });
}

// ----- connection

bool client_open_impl(PyObject* self) {
    ClientPayload& c = client_of(self);
    // Initialized to an error only so the variable can be declared outside the unlocked block.
    IoResult<net::tcp::socket> socket = Err{IoError{}};
    {
        ReleaseGil unlocked;
        // The interpreter lock is released for the whole blocking connect, so other Python threads
        // keep running meanwhile.
        socket = net::connect_tcp(c.runtime, c.host, c.port);
    }
    if (!socket) {
        // The connect error text becomes an OSError, and the client's existing connection is left
        // as it was.
        PyErr_SetString(PyExc_OSError, socket.error().message.c_str());
        return false;
    }
    auto fresh = std::make_unique<net::Connection>(std::move(*socket));
    // The replaced connection, if any, is released after the lock, still without the
    // interpreter lock.
    with_connection_lock(c, [&] {
        // After the swap, fresh holds the previous connection, or null on the first open.
        std::swap(c.connection, fresh);
        return 0;
    });
    {
        ReleaseGil unlocked;
        // Destroying the old connection may block on the socket, so it happens with neither lock
        // held.
        fresh.reset();
    }
    return true;
}

PyObject* client_open(PyObject* self, PyObject*) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedBorrow access(client_of(self).borrow);
        // Only shared access is needed: open may run alongside calls and close; only the setters
        // are kept out.
        if (!access.ok() || !client_open_impl(self)) return nullptr;
        Py_RETURN_NONE;
    });
}

// Resetting under the mutex waits for any call in progress to finish its exchange before the
// socket goes away.
void client_close_impl(ClientPayload& c) {
    with_connection_lock(c, [&] {
        c.connection.reset();
        return 0;
    });
}

PyObject* client_close(PyObject* self, PyObject*) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedBorrow access(client_of(self).borrow);
        if (!access.ok()) return nullptr;
        client_close_impl(client_of(self));
        Py_RETURN_NONE;
    });
}

PyObject* client_is_open(PyObject* self, PyObject*) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        ClientPayload& c = client_of(self);
        SharedBorrow access(c.borrow);
        if (!access.ok()) return nullptr;
        // Even this read waits for the mutex without the interpreter lock, so it may block until a
        // running call completes.
        const bool open = with_connection_lock(c, [&] { return c.connection != nullptr; });
        return boolean(open).release();
    });
}

// Opens, or reopens by replacing an existing connection, and returns the client itself for the
// with statement.
PyObject* client_enter(PyObject* self, PyObject*) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        SharedBorrow access(client_of(self).borrow);
        if (!access.ok() || !client_open_impl(self)) return nullptr;
        return Ref::borrow(self).release();
    });
}

// The three exception arguments are required but ignored. None is returned, so an exception raised
// in the with body propagates after the close.
PyObject* client_exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args("__exit__", args, kwargs, {{"_exc_type"}, {"_exc_value"}, {"_traceback"}}, a))
            return nullptr;
        SharedBorrow access(client_of(self).borrow);
        if (!access.ok()) return nullptr;
        client_close_impl(client_of(self));
        Py_RETURN_NONE;
    });
}

// ----- calls

// Encodes the call message: header, the arguments present in `kwargs` in declaration order,
// the stop byte and the message end (no struct end: the message end closes the body).
template <class W>
bool encode_call(W& w, const ClientMethod& method, PyObject* kwargs, std::int32_t seq_id,
                 const SharedStructMap& map) {
    const MethodRecord& m = *method.record;
    // A oneway method is marked ONEWAY; client_call then sends it without reading any reply.
    w.write_message_begin(m.name, m.oneway ? MessageType::ONEWAY : MessageType::CALL, seq_id);
    w.write_struct_begin();
    PyWriter<W> writer(w, map);
    for (std::size_t i = 0; i < m.arguments.size(); ++i) {
        // Only keyword arguments are read. An argument missing from kwargs is left out of the
        // message, and a key that names no argument is ignored.
        PyObject* value = kwargs ? PyDict_GetItemWithError(kwargs, method.argument_names[i].get()) : nullptr;
        if (!value) {
            // Null without an error means the key is absent; null with an error set aborts the
            // encode.
            if (PyErr_Occurred()) return false;
            continue;
        }
        // A strong reference keeps the borrowed dict value alive for as long as it is being
        // written.
        Ref keep = Ref::borrow(value);
        const ThriftField& arg = m.arguments[i];
        w.write_field_begin(type_code(arg.field_type), arg.id);
        if (!writer.write_value(arg.field_type, keep.get())) return false;
    }
    w.write_field_stop();
    // The message end is the only step whose result is checked here; its error is raised as a
    // protocol error.
    auto ended = w.write_message_end();
    if (!ended) {
        raise_protocol_error("", ended.error());
        return false;
    }
    return true;
}

// Chooses the writer for the configured protocol. Each one appends its encoding to out.
bool encode_call(ProtocolType protocol, std::vector<std::uint8_t>& out, const ClientMethod& method, PyObject* kwargs,
                 std::int32_t seq_id, const SharedStructMap& map) {
    switch (protocol) {
        case ProtocolType::Binary: {
            protocol::BinaryProtocolWriter w(out);
            return encode_call(w, method, kwargs, seq_id, map);
        }
        case ProtocolType::Compact: {
            protocol::BasicCompactProtocolWriter<std::vector<std::uint8_t>> w(out);
            return encode_call(w, method, kwargs, seq_id, map);
        }
        case ProtocolType::JSON: {
            protocol::JSONProtocolWriter w(out);
            return encode_call(w, method, kwargs, seq_id, map);
        }
    }
    return false;
}

// Raises RuntimeError "Service exception '<name>' (field <id>): <quoted repr of value>".
PyObject* raise_service_exception(std::string_view name, std::int16_t id, PyObject* value) {
    std::string repr_text;
    if (Ref repr = Ref::steal(PyObject_Repr(value))) {
        Utf8View v = utf8(repr.get());
        if (v.ok) repr_text = v.text;
    }
    PyErr_Clear();
    std::string text = "Service exception '";
    text.append(name).append("' (field ").append(std::to_string(id)).append("): ").append(debug_quoted(repr_text));
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

// An EXCEPTION message becomes a ThriftApplicationException from field 1 (message) and field 2
// (type). Otherwise the first field decides: stop gives None, id 0 gives the decoded return value,
// and any other id raises RuntimeError. The header's name and sequence id are not compared with
// the call.
template <class R>
PyObject* decode_reply(R& r, const MethodRecord& method, const SharedStructMap& map) {
    auto header = r.read_message_begin();
    if (!header) {
        raise_protocol_error("", header.error());
        return nullptr;
    }
    if (header->message_type == MessageType::EXCEPTION) {
        std::string message;
        std::int32_t type = 0;
        for (;;) {
            auto field = r.read_field_begin();
            if (!field) {
                raise_protocol_error("", field.error());
                return nullptr;
            }
            if (field->type == TType::STOP) break;
            // A field with the expected id but a different type is skipped just like an unknown
            // field.
            if (field->id == 1 && field->type == TType::STRING) {
                auto s = r.read_string();
                if (!s) {
                    raise_protocol_error("", s.error());
                    return nullptr;
                }
                message.assign(*s);
            } else if (field->id == 2 && field->type == TType::I32) {
                auto v = r.read_i32();
                if (!v) {
                    raise_protocol_error("", v.error());
                    return nullptr;
                }
                type = *v;
            } else if (auto skipped = protocol::skip_value(r, field->type); !skipped) {
                raise_protocol_error("", skipped.error());
                return nullptr;
            }
        }
        // Missing fields leave the message empty and the type 0.
        return raise_application_exception(message, type);
    }
    auto field = r.read_field_begin();
    if (!field) {
        raise_protocol_error("", field.error());
        return nullptr;
    }
    // A void result: the reply body holds only the stop byte.
    if (field->type == TType::STOP) Py_RETURN_NONE;
    PyReader<R> reader(r, map, ReadStyle::Value);
    // Only this first field is read; any bytes after it are left undecoded.
    if (field->id == 0) return reader.read_value(method.return_type);
    for (const ThriftField& exc : method.exceptions) {
        if (exc.id != field->id) continue;
        // If the declared exception cannot be decoded, its error is dropped and None stands as its
        // value, so the RuntimeError still names the exception and id.
        Ref value = Ref::steal(reader.read_value(exc.field_type));
        if (!value) {
            PyErr_Clear();
            value = none();
        }
        return raise_service_exception(exc.name, exc.id, value.get());
    }
    // An id matching no declared exception is still skipped, so a malformed value raises a
    // protocol error. A well-formed one is reported as 'unknown' with that id.
    if (auto skipped = protocol::skip_value(r, field->type); !skipped) {
        raise_protocol_error("", skipped.error());
        return nullptr;
    }
    return raise_service_exception("unknown", field->id, Py_None);
}

// Reads only from the bytes of the received message, with the interpreter lock held.
PyObject* decode_reply(ProtocolType protocol, std::span<const std::uint8_t> bytes, const MethodRecord& method,
                       const SharedStructMap& map) {
    switch (protocol) {
        case ProtocolType::Binary: {
            protocol::BinaryProtocolReader r(bytes);
            return decode_reply(r, method, map);
        }
        case ProtocolType::Compact: {
            protocol::CompactProtocolReader r(bytes);
            return decode_reply(r, method, map);
        }
        case ProtocolType::JSON: {
            protocol::JSONProtocolReader r(bytes);
            return decode_reply(r, method, map);
        }
    }
    return nullptr;
}

// Sends the call and, unless it is oneway, receives the reply.
asio::awaitable<IoResult<net::Message>> exchange(net::Connection& conn, std::span<const std::uint8_t> call,
                                                 TransportType transport, ProtocolType protocol, bool oneway) {
    // A failed send ends the exchange before anything is read, and its error is passed up
    // unchanged.
    auto sent = co_await conn.send_message(call, transport);
    if (!sent) co_return Err{std::move(sent).error()};
    // Oneway: an empty message stands for success, and nothing is read from the connection.
    if (oneway) co_return net::Message{};
    co_return co_await conn.recv_message(transport, protocol, net::Side::Client);
}

// Works in three phases: encode with the interpreter lock, exchange under connection_mutex without
// it, then decode with it again.
PyObject* client_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        // The method name is the only positional argument; the call's arguments arrive as
        // keywords.
        if (PyTuple_GET_SIZE(args) != 1) {
            PyErr_Format(PyExc_TypeError, "call() takes exactly one positional argument (method_name), %zd given",
                         PyTuple_GET_SIZE(args));
            return nullptr;
        }
        std::string_view name;
        if (!arg_str("method_name", PyTuple_GET_ITEM(args, 0), name)) return nullptr;
        ClientPayload& c = client_of(self);
        SharedBorrow access(c.borrow);
        if (!access.ok()) return nullptr;

        auto found = c.method_index.find(name);
        if (found == c.method_index.end()) {
            PyErr_SetString(PyExc_ValueError, ("Unknown method: " + std::string(name)).c_str());
            return nullptr;
        }
        const ClientMethod& method = c.methods[found->second];
        // Relaxed ordering suffices because only distinct values are needed. An id is used up even
        // when the call fails later, so the sequence may have gaps.
        const std::int32_t seq_id = c.next_seq_id.fetch_add(1, std::memory_order_relaxed);

        // Everything the exchange and the decoding need is taken now: later changes to the
        // client do not affect this call.
        const std::shared_ptr<const MethodRecord> record = method.record;
        const SharedStructMap map = c.struct_map;
        const TransportType transport = c.transport;
        const ProtocolType protocol = c.protocol;

        std::vector<std::uint8_t> message;
        message.reserve(256);
        if (!encode_call(protocol, message, method, kwargs, seq_id, map)) return nullptr;
        // Checked before the connection lock is taken, so an oversize message never reaches the
        // stream and the connection stays usable.
        if (transport == TransportType::Framed && message.size() > net::kMaxFramedPayload) {
            PyErr_Format(PyExc_OSError, "I/O error: call message of %zu bytes is too large for a frame (at most 2147483647)",
                         message.size());
            return nullptr;
        }

        // Always assigned inside the lambda before it is read below.
        enum class Outcome { NotOpen, Failed, Done } outcome;
        IoResult<net::Message> reply = net::Message{};
        // No Python error can be raised inside this block because the interpreter lock is not
        // held. Results are carried out in outcome and reply instead.
        with_connection_lock(c, [&] {
            if (!c.connection) {
                outcome = Outcome::NotOpen;
                return 0;
            }
            // A buffered Compact reply cannot be delimited; refusing before sending keeps the
            // stream in step with the server.
            if (transport == TransportType::Buffered && protocol == ProtocolType::Compact && !record->oneway) {
                // This error takes the same path as a failed exchange, so the caller sees it as an
                // I/O error while nothing has been written.
                reply = Err{net::buffered_compact_unsupported()};
            } else {
                // This thread runs the coroutine on the client's runtime until it finishes.
                // message and the connection stay alive because this frame holds them and the
                // mutex throughout.
                reply = net::run_to_completion(c.runtime, exchange(*c.connection, message, transport, protocol,
                                                                   record->oneway));
            }
            outcome = reply ? Outcome::Done : Outcome::Failed;
            return 0;
        });
        if (outcome == Outcome::NotOpen) {
            PyErr_SetString(PyExc_OSError, "ThriftClient is not open; call client.open() first");
            return nullptr;
        }
        if (outcome == Outcome::Failed) {
            raise_io_error("I/O error: ", reply.error());
            return nullptr;
        }
        // A oneway call returns None as soon as it has been sent.
        if (record->oneway) Py_RETURN_NONE;
        // Decoded with the interpreter lock taken back, using the protocol and struct map captured
        // before the exchange.
        return decode_reply(protocol, *reply, *record, map);
    });
}

// call, set_parser and __exit__ take keywords; open, close, is_open and __enter__ take no
// arguments.
PyMethodDef client_methods[] = {
    {"set_parser", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&client_set_parser)),
     METH_VARARGS | METH_KEYWORDS, "set_parser($self, parser)\n--\n\n"},
    {"open", &client_open, METH_NOARGS, "open($self)\n--\n\n"},
    {"close", &client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_open", &client_is_open, METH_NOARGS, "is_open($self)\n--\n\n"},
    {"__enter__", &client_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&client_exit)), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&client_call)), METH_VARARGS | METH_KEYWORDS,
     "call($self, method_name, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each setter validates an enumeration instance and needs exclusive access; deleting either
// attribute is refused.
PyGetSetDef client_getset[] = {
    {"transport", &client_get_transport, &client_set_transport, nullptr, nullptr},
    {"protocol", &client_get_protocol, &client_set_protocol, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Releasing the client closes its connection and shuts its runtime down. No other thread
// can be inside a call: every call holds a reference to the client.
void client_dealloc(PyObject* self) noexcept {
    {
        // Closed without the interpreter lock, as in close(); connection_mutex is not taken here.
        ReleaseGil unlocked;
        client_of(self).connection.reset();
    }
    // Runs ClientPayload's destructor. Members are destroyed in reverse order, so runtime_owner,
    // declared first, is destroyed last, after the connection is gone.
    destroy_object<ClientPayload>(self);
}

TypeDecl declare_client() {
    return TypeDecl{
        .name = "ThriftClient",
        .basicsize = sizeof(ClientObject),
        .doc = "ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
               "An asynchronous Thrift Binary Protocol client that runs its network I/O on the "
               "module's own asynchronous runtime.",
        .constructible = true,
        .slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)}},
        .methods = client_methods,
        .getset = client_getset,
    };
}

// Created on first use through thrift_client_type, like the exception type above.
LazyType client_lazy{&declare_client};

}  // namespace

PyTypeObject* thrift_application_exception_type() noexcept { return app_exception_lazy.get(); }
PyTypeObject* thrift_client_type() noexcept { return client_lazy.get(); }

// If the type cannot be created or the call to it fails, the error from that failure stays set
// instead of the application exception.
PyObject* raise_application_exception(std::string_view message, std::int32_t type) noexcept {
    PyTypeObject* t = thrift_application_exception_type();
    if (!t) return nullptr;
    // s# passes the message together with its length, so embedded NUL bytes are kept. Text that is
    // not valid UTF-8 makes the call fail with a decoding error.
    Ref exc = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(t), "s#i", message.data(),
                                               static_cast<Py_ssize_t>(message.size()), type));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(t), exc.get());
    return nullptr;
}

}  // namespace velmora::py
