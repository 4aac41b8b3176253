// Struct type objects, struct instances and the read-only schema description objects.
#include "python/types.hpp"

#include "python/instance.hpp"
#include "python/serialize.hpp"

namespace velmora::py {
namespace {

// Appends a Python list built from `items` with `make` for each; nullptr with the error set.
template <class Seq, class Make>
PyObject* list_of(const Seq& items, Make make) noexcept {
    // The list is created with exactly items.size() slots, and the loop fills them in order. If
    // make fails partway, the later slots are still empty when `list` is dropped with the error
    // that make left set.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* o = make(item);
        if (!o) return nullptr;
        // PyList_SET_ITEM takes over the new reference returned by make and does no bounds check.
        // The index i stays in range because the loop visits exactly items.size() elements.
        PyList_SET_ITEM(list.get(), i++, o);
    }
    // Ownership of the filled list passes to the caller. An empty input sequence gives an empty
    // list.
    return list.release();
}

PyObject* repr_from(std::string (*render)(PyObject*), PyObject* self) noexcept {
    // Rendering builds std::string values while this function is noexcept. The work therefore runs
    // inside guard, with nullptr as the value to return when it does not succeed.
    return guard<PyObject*>(nullptr, [&] { return str(render(self)).release(); });
}

// ---------------------------------------------------------------------------------------
// ThriftField

using FieldObject = Object<ThriftField>;

// Each getter builds a new Python object on every attribute access from the wrapped ThriftField.
PyObject* field_get_id(PyObject* self, void*) noexcept { return PyLong_FromLong(FieldObject::of(self).id); }
PyObject* field_get_name(PyObject* self, void*) noexcept { return str(FieldObject::of(self).name).release(); }
PyObject* field_get_required(PyObject* self, void*) noexcept { return boolean(FieldObject::of(self).required).release(); }

std::string render_field(PyObject* self) {
    const ThriftField& f = FieldObject::of(self);
    // For id 3, name "a" and required true, this yields ThriftField(id=3, name=<quoted a>,
    // required=true, field_type=<debug form of the type>).
    std::string out = "ThriftField(id=" + std::to_string(f.id) + ", name=";
    append_debug_quoted(out, f.name);
    out += f.required ? ", required=true, field_type=" : ", required=false, field_type=";
    append_debug(out, f.field_type);
    out += ")";
    return out;
}

PyObject* field_repr(PyObject* self) noexcept { return repr_from(&render_field, self); }

// Every entry has a null setter, so these attributes are read-only. The all-null entry ends the
// table.
PyGetSetDef field_getset[] = {
    {"id", &field_get_id, nullptr, nullptr, nullptr},
    {"name", &field_get_name, nullptr, nullptr, nullptr},
    {"required", &field_get_required, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// field_lazy.get() turns this declaration into the ThriftField type. The dealloc slot must name
// the same payload type that wrap_field passes to make_object.
LazyType field_lazy{[] {
    return TypeDecl{
        .name = "ThriftField",
        .basicsize = sizeof(FieldObject),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&destroy_object<ThriftField>)},
                  {Py_tp_repr, reinterpret_cast<void*>(&field_repr)}},
        .getset = field_getset,
    };
}};

// Each field is wrapped in its own ThriftField object.
PyObject* fields_list(const std::vector<ThriftField>& fields) noexcept {
    return list_of(fields, [](const ThriftField& f) { return wrap_field(f); });
}

// ---------------------------------------------------------------------------------------
// PyThriftMethod

using MethodObject = Object<std::shared_ptr<const MethodRecord>>;

// Method objects hold a shared pointer, so the record is shared with the service that lists it.
// This dereference assumes the pointer is non-null.
const MethodRecord& method_of(PyObject* self) noexcept { return *MethodObject::of(self); }

PyObject* method_get_name(PyObject* self, void*) noexcept { return str(method_of(self).name).release(); }
// The arguments and exceptions lists are rebuilt at every access, so two reads give distinct
// lists.
PyObject* method_get_arguments(PyObject* self, void*) noexcept { return fields_list(method_of(self).arguments); }
PyObject* method_get_exceptions(PyObject* self, void*) noexcept { return fields_list(method_of(self).exceptions); }
PyObject* method_get_oneway(PyObject* self, void*) noexcept { return boolean(method_of(self).oneway).release(); }

// Only the name and return type are shown; arguments, exceptions and oneway are left out of the
// repr.
std::string render_method(PyObject* self) {
    const MethodRecord& m = method_of(self);
    std::string out = "ThriftMethod(name=";
    append_debug_quoted(out, m.name);
    out += ", return_type=";
    append_debug(out, m.return_type);
    out += ")";
    return out;
}

PyObject* method_repr(PyObject* self) noexcept { return repr_from(&render_method, self); }

PyGetSetDef method_getset[] = {
    {"name", &method_get_name, nullptr, nullptr, nullptr},
    {"arguments", &method_get_arguments, nullptr, nullptr, nullptr},
    {"exceptions", &method_get_exceptions, nullptr, nullptr, nullptr},
    {"oneway", &method_get_oneway, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The payload destroyed here is the shared pointer. Dropping a PyThriftMethod releases only its
// own reference to the MethodRecord.
LazyType method_lazy{[] {
    return TypeDecl{
        .name = "PyThriftMethod",
        .basicsize = sizeof(MethodObject),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&destroy_object<std::shared_ptr<const MethodRecord>>)},
                  {Py_tp_repr, reinterpret_cast<void*>(&method_repr)}},
        .getset = method_getset,
    };
}};

// The shared_ptr is passed on to make_object, so the Python object shares the MethodRecord rather
// than owning a separate record.
PyObject* wrap_method(const std::shared_ptr<const MethodRecord>& method) noexcept {
    return make_object<std::shared_ptr<const MethodRecord>>(method_lazy.get(), method);
}

// ---------------------------------------------------------------------------------------
// PyThriftService

using ServiceObject = Object<ServiceRecord>;

PyObject* service_get_name(PyObject* self, void*) noexcept { return str(ServiceObject::of(self).name).release(); }

PyObject* service_get_methods(PyObject* self, void*) noexcept {
    // Every access wraps each method again, giving new PyThriftMethod objects over the same shared
    // records.
    return list_of(ServiceObject::of(self).methods, [](const auto& m) { return wrap_method(m); });
}

PyObject* service_get_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[1];
    std::string_view name;
    // parse_args accepts name positionally or by keyword. arg_str then requires it to be a str
    // before the lookup.
    if (!parse_args("get_method", args, kwargs, {{"name"}}, a) || !arg_str("name", a[0], name)) return nullptr;
    const auto* found = ServiceObject::of(self).find_method(name);
    // An unknown name returns None instead of raising, so callers must test the result.
    if (!found) Py_RETURN_NONE;
    return wrap_method(*found);
}

// For methods "ping" and "stop", the output is ThriftService(name=<quoted name>, methods=[<quoted
// ping>, <quoted stop>]). Only method names are shown.
std::string render_service(PyObject* self) {
    const ServiceRecord& s = ServiceObject::of(self);
    std::string out = "ThriftService(name=";
    append_debug_quoted(out, s.name);
    out += ", methods=[";
    for (std::size_t i = 0; i < s.methods.size(); ++i) {
        // A separator goes before every entry but the first, so no trailing comma is produced.
        if (i) out += ", ";
        append_debug_quoted(out, s.methods[i]->name);
    }
    out += "])";
    return out;
}

PyObject* service_repr(PyObject* self) noexcept { return repr_from(&render_service, self); }

PyGetSetDef service_getset[] = {
    {"name", &service_get_name, nullptr, nullptr, nullptr},
    {"methods", &service_get_methods, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three-argument function is stored as a PyCFunction. METH_KEYWORDS makes CPython call it with
// the kwargs dict. The "$self, name\n--\n\n" prefix is CPython's text-signature form.
PyMethodDef service_methods[] = {
    {"get_method", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&service_get_method)),
     METH_VARARGS | METH_KEYWORDS, "get_method($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

LazyType service_lazy{[] {
    return TypeDecl{
        .name = "PyThriftService",
        .basicsize = sizeof(ServiceObject),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&destroy_object<ServiceRecord>)},
                  {Py_tp_repr, reinterpret_cast<void*>(&service_repr)}},
        .methods = service_methods,
        .getset = service_getset,
    };
}};

// ---------------------------------------------------------------------------------------
// ThriftStruct

PyObject* struct_get_name(PyObject* self, void*) noexcept { return str(StructObject::of(self).record.name).release(); }
// Field lists are rebuilt on each access, like the method attributes.
PyObject* struct_get_fields(PyObject* self, void*) noexcept { return fields_list(StructObject::of(self).record.fields); }

std::string render_struct(PyObject* self) {
    const StructRecord& r = StructObject::of(self).record;
    std::string out = "ThriftStruct(name=";
    append_debug_quoted(out, r.name);
    out += ", fields=[";
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        if (i) out += ", ";
        // Struct fields are shown in full through append_debug, unlike the service repr, which
        // lists only method names.
        append_debug(out, r.fields[i]);
    }
    out += "])";
    return out;
}

PyObject* struct_repr(PyObject* self) noexcept { return repr_from(&render_struct, self); }

// This assumes self is a ThriftStruct. It is reached only through slots and methods of that type.
const StructRecord& record_of(PyObject* self) noexcept { return StructObject::of(self).record; }

// new_instance_from_dict: unknown keys, non-str keys and values that do not convert are
// skipped without error (a value that does not convert is still kept as the object given).
PyObject* instance_from_dict(const StructRecord& record, PyObject* items) {
    // Starting from the record's defaults means any field missing from the dict keeps its default
    // value.
    InstancePayload inst = instance_with_defaults(record);
    // The size is recorded before the loop so that changes made while iterating can be detected.
    const Py_ssize_t size = PyDict_GET_SIZE(items);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(items, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        // Keys that are not str are passed over, and their values are never looked at.
        if (PyUnicode_Check(k)) {
            Utf8View name = utf8(k);
            // A key that cannot be read as UTF-8 aborts the whole call instead of being skipped.
            if (!name.ok) return nullptr;
            // find gives a negative slot for names the layout does not have, so such keys are
            // ignored.
            std::int64_t slot = inst.layout->find(name.text);
            if (slot >= 0) assign_slot(inst, static_cast<std::uint32_t>(slot), v, OnFailedConversion::KeepValue);
        }
        // This is checked after each entry because PyDict_Next must not continue over a dict that
        // was resized. For example, with 3 entries, if converting a value removes a key, the size
        // becomes 2 and the call raises RuntimeError. A change that leaves the size equal is not
        // caught here.
        if (PyDict_GET_SIZE(items) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
    }
    // The filled payload is moved into the new instance object.
    return wrap_instance(std::move(inst));
}

// Under METH_NOARGS the second parameter is always null and is not used.
PyObject* struct_new_instance(PyObject* self, PyObject*) noexcept {
    return guard<PyObject*>(nullptr, [&] { return wrap_instance(instance_with_defaults(record_of(self))); });
}

PyObject* struct_new_instance_from_dict(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("new_instance_from_dict", args, kwargs, {{"items"}}, a)) return nullptr;
        // PyDict_Check also accepts dict subclasses. Any other mapping is rejected with a type
        // error naming the items argument.
        if (!PyDict_Check(a[0])) {
            raise_arg_type("items", "dict", a[0]);
            return nullptr;
        }
        return instance_from_dict(record_of(self), a[0]);
    });
}

// This makes a ThriftStruct callable as a constructor, for example s(a=1). A call such as s(1)
// raises "takes 0 positional arguments but 1 were given".
PyObject* struct_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, "ThriftStruct() takes 0 positional arguments but %zd were given",
                         PyTuple_GET_SIZE(args));
            return nullptr;
        }
        // kwargs is null when no keywords are passed. That case and an empty dict both take the
        // defaults-only path and skip the dict walk.
        if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return wrap_instance(instance_with_defaults(record_of(self)));
        return instance_from_dict(record_of(self), kwargs);
    });
}

// Only bytes and its subclasses pass this check; bytearray and memoryview raise a type error
// naming data.
bool bytes_argument(PyObject* obj) noexcept {
    if (PyBytes_Check(obj)) return true;
    raise_arg_type("data", "bytes", obj);
    return false;
}

PyObject* struct_serialize(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[1];
    if (!parse_args("serialize", args, kwargs, {{"data"}}, a)) return nullptr;
    // data is passed on unchecked, and the protocol is fixed to Binary. Checking data is left to
    // serialize_with_protocol.
    return serialize_with_protocol(record_of(self), a[0], ProtocolType::Binary);
}

PyObject* struct_serialize_with_protocol(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[2];
    ProtocolType protocol;
    // The protocol is converted only after both arguments have parsed, and each failure returns
    // with its own error.
    if (!parse_args("serialize_with_protocol", args, kwargs, {{"data"}, {"protocol"}}, a) ||
        !protocol_type_from("protocol", a[1], protocol))
        return nullptr;
    return serialize_with_protocol(record_of(self), a[0], protocol);
}

PyObject* struct_deserialize(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[1];
    // The bytes check runs before any decoding, so a non-bytes data raises here.
    if (!parse_args("deserialize", args, kwargs, {{"data"}}, a) || !bytes_argument(a[0])) return nullptr;
    return deserialize_with_protocol(record_of(self), a[0], ProtocolType::Binary);
}

PyObject* struct_deserialize_with_protocol(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* a[2];
    ProtocolType protocol;
    // data is checked before protocol, so a call with both wrong reports the data argument first.
    if (!parse_args("deserialize_with_protocol", args, kwargs, {{"data"}, {"protocol"}}, a) ||
        !bytes_argument(a[0]) || !protocol_type_from("protocol", a[1], protocol))
        return nullptr;
    return deserialize_with_protocol(record_of(self), a[0], protocol);
}

template <class F>
constexpr PyCFunction as_cfunction(F f) noexcept {
    // The cast goes through void* so handlers with different parameter lists can sit in
    // PyMethodDef's PyCFunction field. CPython calls each one in the form its flags declare.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

PyMethodDef struct_methods[] = {
    {"new_instance", as_cfunction(&struct_new_instance), METH_NOARGS,
     "new_instance($self)\n--\n\nConstruct an empty ThriftStructInstance with all fields set to None."},
    {"new_instance_from_dict", as_cfunction(&struct_new_instance_from_dict), METH_VARARGS | METH_KEYWORDS,
     "new_instance_from_dict($self, items)\n--\n\n"},
    {"serialize", as_cfunction(&struct_serialize), METH_VARARGS | METH_KEYWORDS,
     "serialize($self, data)\n--\n\nSerialize a struct from either a `ThriftStructInstance` or a plain `dict`."},
    {"serialize_with_protocol", as_cfunction(&struct_serialize_with_protocol), METH_VARARGS | METH_KEYWORDS,
     "serialize_with_protocol($self, data, protocol)\n--\n\n"
     "Serialize a struct from either a `ThriftStructInstance` or a plain `dict` using specific protocol."},
    {"deserialize", as_cfunction(&struct_deserialize), METH_VARARGS | METH_KEYWORDS,
     "deserialize($self, data)\n--\n\nDeserialize bytes into a `ThriftStructInstance`."},
    {"deserialize_with_protocol", as_cfunction(&struct_deserialize_with_protocol), METH_VARARGS | METH_KEYWORDS,
     "deserialize_with_protocol($self, data, protocol)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef struct_getset[] = {
    {"name", &struct_get_name, nullptr, nullptr, nullptr},
    {"fields", &struct_get_fields, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_call lets instances of ThriftStruct be called to build instances. The dealloc slot
// destroys the StructPayload that wrap_struct creates from a StructRecord.
LazyType struct_lazy{[] {
    return TypeDecl{
        .name = "ThriftStruct",
        .basicsize = sizeof(StructObject),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&destroy_object<StructPayload>)},
                  {Py_tp_repr, reinterpret_cast<void*>(&struct_repr)},
                  {Py_tp_call, reinterpret_cast<void*>(&struct_call)}},
        .methods = struct_methods,
        .getset = struct_getset,
    };
}};

}  // namespace

// These getters return whatever get() yields. struct_record treats a null result from get() as
// failure.
PyTypeObject* thrift_struct_type() noexcept { return struct_lazy.get(); }
PyTypeObject* thrift_field_type() noexcept { return field_lazy.get(); }
PyTypeObject* py_thrift_service_type() noexcept { return service_lazy.get(); }
PyTypeObject* py_thrift_method_type() noexcept { return method_lazy.get(); }

PyObject* wrap_field(const ThriftField& field) noexcept { return make_object<ThriftField>(field_lazy.get(), field); }
PyObject* wrap_service(ServiceRecord service) noexcept {
    return make_object<ServiceRecord>(service_lazy.get(), std::move(service));
}
// The record is moved into the new StructPayload, so the caller's copy is consumed.
PyObject* wrap_struct(StructRecord record) noexcept {
    return make_object<StructPayload>(struct_lazy.get(), std::move(record));
}

const StructRecord* struct_record(PyObject* obj) noexcept {
    PyTypeObject* type = struct_lazy.get();
    if (!type) return nullptr;
    // The test is for the exact type, so a subclass of ThriftStruct is rejected as well.
    if (Py_TYPE(obj) != type) {
        raise_arg_type("struct_def", "ThriftStruct", obj);
        return nullptr;
    }
    // The pointer refers into obj and stays usable only while obj is alive.
    return &StructObject::of(obj).record;
}

}  // namespace velmora::py

namespace velmora::py {

// arg is passed to arg_instance, which performs the type test for the object. The returned pointer
// refers into obj.
const ServiceRecord* service_record(const char* arg, PyObject* obj) noexcept {
    PyTypeObject* type = py_thrift_service_type();
    if (!type || !arg_instance(arg, obj, type)) return nullptr;
    return &ServiceObject::of(obj);
}

}  // namespace velmora::py
