// ThriftStructInstance: attribute access over the instance record, to_dict, field_names, repr.
#include "python/instance.hpp"

#include "python/classes.hpp"
#include "python/convert.hpp"

namespace velmora::py {

namespace {

// Every caller in this file passes an object of this type, so the payload is read without a type
// check; instance_payload is the checked way in.
InstancePayload& payload_of(PyObject* self) noexcept { return InstanceObject::of(self); }

// AttributeError "'<struct>' object has no attribute '<name>'".
void raise_no_attribute(const InstancePayload& inst, std::string_view name) noexcept {
    // For struct "Point" and name "z" the message is 'Point' object has no attribute 'z'.
    std::string text = "'" + inst.struct_name + "' object has no attribute '" + std::string(name) + "'";
    PyErr_SetString(PyExc_AttributeError, text.c_str());
}

// struct_name may come as the single positional argument or as a keyword, and every other keyword
// becomes a field in keyword order. Only the Python side of each slot is filled, so no conversion
// runs until something asks for a Thrift value.
PyObject* instance_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Py_ssize_t npos = PyTuple_GET_SIZE(args);
        PyObject* name_obj = npos > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        // The first positional argument is taken before this count check, but any count above one
        // fails here before the keywords are read.
        if (npos > 1) {
            PyErr_Format(PyExc_TypeError, "ThriftStructInstance() takes 1 positional argument but %zd were given", npos);
            return nullptr;
        }
        FieldOrder order;
        std::vector<PyObject*> values;
        if (kwargs) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &k, &v)) {
                // Keys that are not str are skipped.
                if (!PyUnicode_Check(k)) continue;
                if (PyUnicode_CompareWithASCIIString(k, "struct_name") == 0) {
                    // struct_name given both positionally and as a keyword is refused, as an
                    // ordinary Python call would refuse it.
                    if (name_obj) {
                        PyErr_SetString(PyExc_TypeError,
                                        "ThriftStructInstance() got multiple values for argument 'struct_name'");
                        return nullptr;
                    }
                    name_obj = v;
                    continue;
                }
                // A key whose UTF-8 form can't be produced ends the call with the error utf8 left
                // set.
                Utf8View key = utf8(k);
                if (!key.ok) return nullptr;
                // order[i] and values[i] describe the same keyword, so the value's slot can be
                // found by position after the layout is built.
                order.emplace_back(key.text);
                values.push_back(v);
            }
        }
        if (!name_obj) {
            PyErr_SetString(PyExc_TypeError, "ThriftStructInstance() missing required argument 'struct_name'");
            return nullptr;
        }
        std::string_view name;
        // When arg_str fails, the call returns nullptr with the error it left.
        if (!arg_str("struct_name", name_obj, name)) return nullptr;
        // For keywords a=1, b=2 the order is {"a", "b"}, and order_slot[1] is the slot that holds
        // 2.
        SharedLayout layout = make_layout(std::move(order));
        InstancePayload inst(std::string(name), layout, empty_fields_by_name(), empty_struct_map());
        for (std::size_t i = 0; i < values.size(); ++i) inst.slots[layout->order_slot[i]].py = Ref::borrow(values[i]);
        return make_object<InstancePayload>(type, std::move(inst));
    });
}

// Instances link to instances through their fields, so releasing the head of a long chain
// releases the next one from inside its own deallocation. The interpreter's trashcan defers
// the links beyond a fixed nesting and frees them iteratively, so a chain of any length is
// freed without native recursion.
void instance_dealloc(PyObject* self) noexcept {
    // The object leaves the collector before its payload is torn down, so no collection can
    // traverse a half-destroyed instance.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, instance_dealloc)
    PyTypeObject* type = Py_TYPE(self);
    // The payload lives inside the object's memory, so its destructor runs explicitly before
    // tp_free releases that memory.
    payload_of(self).~InstancePayload();
    type->tp_free(self);
    // The type pointer was read before the free because self is gone by now; the instance's
    // reference to its heap type is dropped last.
    Py_DECREF(type);
    Py_TRASHCAN_END
}

int instance_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Only the cached Python objects in the slots are reported, plus the type, which the instance
    // holds a reference to.
    for (Slot& s : payload_of(self).slots) Py_VISIT(s.py.get());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int instance_clear(PyObject* self) noexcept {
    // Only the Python caches are dropped; a later get_slot rebuilds a slot from its stored value,
    // or gives None when it has none.
    for (Slot& s : payload_of(self).slots) s.py.reset();
    return 0;
}

PyObject* instance_getattro(PyObject* self, PyObject* name) noexcept {
    // Members of the type (methods, struct_name, object's own attributes) come first. Without
    // an instance __dict__, ordinary lookup can only find what the type defines, so a name the
    // type lacks goes straight to the fields instead of raising and discarding an error.
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) {
        PyObject* found = PyObject_GenericGetAttr(self, name);
        // A type member can still raise AttributeError, for example from a property; that error is
        // discarded and the name is tried as a field.
        if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
        PyErr_Clear();
    }
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        InstancePayload& inst = payload_of(self);
        // get_slot may fill a slot's cache, so even a read takes the exclusive borrow; if the
        // borrow can't be had, the call returns nullptr.
        ExclusiveBorrow access(inst.borrow);
        if (!access.ok()) return nullptr;
        std::string_view text;
        if (!arg_str("name", name, text)) return nullptr;
        // find gives a negative number for a name the layout lacks.
        std::int64_t slot = inst.layout->find(text);
        if (slot < 0) {
            raise_no_attribute(inst, text);
            return nullptr;
        }
        return get_slot(inst, static_cast<std::uint32_t>(slot));
    });
}

// Assignment goes straight to the fields: a name the layout lacks, even struct_name, raises
// AttributeError, so no new attribute can be added.
int instance_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    return guard(-1, [&] {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        InstancePayload& inst = payload_of(self);
        ExclusiveBorrow access(inst.borrow);
        if (!access.ok()) return -1;
        std::string_view text;
        if (!arg_str("name", name, text)) return -1;
        std::int64_t slot = inst.layout->find(text);
        if (slot < 0) {
            raise_no_attribute(inst, text);
            return -1;
        }
        // With DropValue a value that fails to convert clears the stored Thrift value, so the slot
        // keeps only the Python object.
        assign_slot(inst, static_cast<std::uint32_t>(slot), value, OnFailedConversion::DropValue);
        return 0;
    });
}

PyObject* instance_get_struct_name(PyObject* self, void*) noexcept {
    InstancePayload& inst = payload_of(self);
    // Nothing is cached here, so the shared borrow is enough.
    SharedBorrow access(inst.borrow);
    if (!access.ok()) return nullptr;
    return str(inst.struct_name).release();
}

PyObject* instance_to_dict(PyObject* self, PyObject*) noexcept {
    InstancePayload& inst = payload_of(self);
    ExclusiveBorrow access(inst.borrow);
    if (!access.ok()) return nullptr;
    const Layout& layout = *inst.layout;
    // The dict is presized to the field count, since exactly one key per field is inserted.
    Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(layout.order.size())));
    if (!dict) return nullptr;
    // Keys come out in field order and reuse the layout's name objects; each value comes from
    // get_slot, which may convert and cache it.
    for (std::uint32_t slot : layout.order_slot) {
        Ref value = Ref::steal(get_slot(inst, slot));
        // On failure the partly built dict is released by its Ref.
        if (!value || PyDict_SetItem(dict.get(), layout.slot_names[slot], value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* instance_field_names(PyObject* self, PyObject*) noexcept {
    InstancePayload& inst = payload_of(self);
    SharedBorrow access(inst.borrow);
    if (!access.ok()) return nullptr;
    const FieldOrder& order = inst.layout->order;
    // PyList_New leaves the items NULL, so an early return here frees a partly filled list.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyObject* s = str(order[i]).release();
        if (!s) return nullptr;
        // PyList_SET_ITEM takes over the reference that release gave up.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
}

// Builds text such as Point(x=1, y=None), in field order, from each value's own repr.
PyObject* instance_repr(PyObject* self) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        InstancePayload& inst = payload_of(self);
        ExclusiveBorrow access(inst.borrow);
        if (!access.ok()) return nullptr;
        const Layout& layout = *inst.layout;
        std::string out = inst.struct_name + "(";
        for (std::size_t i = 0; i < layout.order.size(); ++i) {
            if (i) out += ", ";
            out += layout.order[i];
            out += "=";
            Ref value = Ref::steal(get_slot(inst, layout.order_slot[i]));
            if (!value) return nullptr;
            Ref text = Ref::steal(PyObject_Repr(value.get()));
            if (!text) return nullptr;
            Utf8View v = utf8(text.get());
            if (!v.ok) return nullptr;
            out += v.text;
        }
        out += ")";
        return str(out).release();
    });
}

PyGetSetDef instance_getset[] = {
    {"struct_name", &instance_get_struct_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef instance_methods[] = {
    {"to_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&instance_to_dict)), METH_NOARGS,
     "to_dict($self)\n--\n\n"},
    {"field_names", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&instance_field_names)), METH_NOARGS,
     "field_names($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// gc is set because the instances own Python objects through their slots, which instance_traverse
// and instance_clear reach.
LazyType instance_lazy{[] {
    return TypeDecl{
        .name = "ThriftStructInstance",
        .basicsize = sizeof(InstanceObject),
        .doc = "ThriftStructInstance(struct_name, **kwargs)\n--\n\n"
               "A live instance of a Thrift struct.\n\n"
               "Fields are accessible as Python attributes (``instance.field_name``).\n"
               "Unknown attribute names raise ``AttributeError``.",
        .constructible = true,
        .gc = true,
        .slots = {{Py_tp_new, reinterpret_cast<void*>(&instance_new)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc)},
                  {Py_tp_traverse, reinterpret_cast<void*>(&instance_traverse)},
                  {Py_tp_clear, reinterpret_cast<void*>(&instance_clear)},
                  {Py_tp_getattro, reinterpret_cast<void*>(&instance_getattro)},
                  {Py_tp_setattro, reinterpret_cast<void*>(&instance_setattro)},
                  {Py_tp_repr, reinterpret_cast<void*>(&instance_repr)}},
        .methods = instance_methods,
        .getset = instance_getset,
    };
}};

}  // namespace

PyTypeObject* thrift_struct_instance_type() noexcept { return instance_lazy.get(); }

// Every slot starts empty: it has neither a Python object nor a stored value.
InstancePayload empty_instance_of(const StructRecord& record, const SharedStructMap& map) {
    return InstancePayload(record.name, record.layout, record.fields_by_name, map);
}

// Defaults fill only the Thrift side of their slots; the Python object is made on the first read
// by get_slot. Each field is found in the layout by its name.
InstancePayload instance_with_defaults(const StructRecord& record) {
    InstancePayload inst = empty_instance_of(record, record.struct_map);
    for (const ThriftField& f : record.fields) {
        if (!f.default_value) continue;
        std::int64_t slot = record.layout->find(f.name);
        inst.slots[static_cast<std::size_t>(slot)].value = *f.default_value;
    }
    return inst;
}

PyObject* wrap_instance(InstancePayload&& payload) noexcept {
    return make_object<InstancePayload>(instance_lazy.get(), std::move(payload));
}

PyObject* new_instance_object(const StructRecord& record, const SharedStructMap& map) noexcept {
    return make_object<InstancePayload>(instance_lazy.get(), record.name, record.layout, record.fields_by_name, map);
}

// Gives nullptr both for objects of any other type and when the type can't be built; in that case
// the error is cleared, so callers see only nullptr. Only an exact type match counts.
InstancePayload* instance_payload(PyObject* obj) noexcept {
    PyTypeObject* type = instance_lazy.get();
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    return Py_TYPE(obj) == type ? &payload_of(obj) : nullptr;
}

// Returns a new reference in three cases: a cached object; an object converted from the stored
// value and then cached; or None, which is also cached when the slot is empty.
PyObject* get_slot(InstancePayload& inst, std::uint32_t slot) noexcept {
    Slot& s = inst.slots[slot];
    if (s.py) return Ref(s.py).release();
    if (s.value) {
        PyObject* converted = thrift_value_to_py(*s.value, inst.struct_map);
        // A failed conversion is not cached, so every later read tries it again; only MemoryError
        // reaches the caller.
        if (!converted) {
            // The stored value stays: it still serializes, it just has no Python form.
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        // The cache takes its own reference, and the caller gets the one the conversion made.
        s.py = Ref::borrow(converted);
        return converted;
    }
    s.py = none();
    Py_RETURN_NONE;
}

// The Python object is always stored first. The Thrift side is converted with the declared field
// type when the struct declares the field, and without a type when it does not.
void assign_slot(InstancePayload& inst, std::uint32_t slot, PyObject* value, OnFailedConversion on_failure) noexcept {
    Slot& s = inst.slots[slot];
    s.py = Ref::borrow(value);
    const ThriftField* field = inst.declared_field(inst.layout->slot_keys[slot]);
    std::optional<ThriftValue> converted = field
        ? py_any_to_thrift_value_with_type(value, field->field_type, inst.struct_map)
        : py_any_to_thrift_value(value);
    if (converted) {
        s.value = std::move(converted);
    } else {
        PyErr_Clear();
        // With any other policy a failed conversion keeps the previous stored value.
        if (on_failure == OnFailedConversion::DropValue) s.value.reset();
    }
}

}  // namespace velmora::py
