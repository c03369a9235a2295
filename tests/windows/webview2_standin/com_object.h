#pragma once

// COM objects written in C++ against the C form of an SDK's interfaces
// (CINTERFACE): a struct whose first field is the vtable pointer, its
// vtable filled by member name, IUnknown refcounted. Include after the
// interface headers, with CINTERFACE defined before them. For the WebView2
// stand-in and the tests' own host program.

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace ravo::test::com {

inline HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// The fields every object starts with: the vtable pointer is the interface
// pointer's target, so an object's address is its interface pointer.
struct Object {
    const void* vtbl = nullptr;
    std::atomic<ULONG> refs{1};
    const IID* iid = nullptr;
    void (*destroy)(Object*) = nullptr;
};

template <class T, class I>
T* self(I* iface) {
    return reinterpret_cast<T*>(iface);
}

template <class I, class T>
I* as(T* object) {
    return reinterpret_cast<I*>(object);
}

// Every slot E_NOTIMPL (under the x64 convention the caller cleans up, so
// one argument-less stub serves any signature), then IUnknown: the object
// answers for IUnknown and its one interface.
template <class I, class Vtbl>
void fill_unknown(Vtbl& vtbl) {
    auto** slots = reinterpret_cast<void**>(&vtbl);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    vtbl.QueryInterface = [](I* iface, REFIID riid, void** out) -> HRESULT {
        if (out == nullptr) return E_POINTER;
        auto* object = self<Object>(iface);
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, *object->iid)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ++object->refs;
        *out = iface;
        return S_OK;
    };
    vtbl.AddRef = [](I* iface) -> ULONG { return ++self<Object>(iface)->refs; };
    vtbl.Release = [](I* iface) -> ULONG {
        auto* object = self<Object>(iface);
        const ULONG left = --object->refs;
        if (left == 0) object->destroy(object);
        return left;
    };
}

// A new object of T (which has `static const Vtbl& vtable()`), one
// reference held by the caller.
template <class T>
T* make(const IID& iid) {
    auto* object = new T();
    object->vtbl = &T::vtable();
    object->iid = &iid;
    object->destroy = [](Object* o) { delete static_cast<T*>(o); };
    return object;
}

// Drops one reference of an object of ours.
template <class T>
void unref(T*& object) {
    if (object != nullptr && --object->refs == 0) object->destroy(object);
    object = nullptr;
}

// Drops one reference through the interface (another side's object too).
template <class I>
void release(I*& iface) {
    if (iface != nullptr) iface->lpVtbl->Release(iface);
    iface = nullptr;
}

// A handler object whose Invoke(This, args...) calls a function.
template <class I, class Vtbl, class... Args>
struct Callback : Object {
    std::function<HRESULT(Args...)> call;
    static const Vtbl& vtable() {
        static const Vtbl table = [] {
            Vtbl v;
            fill_unknown<I>(v);
            v.Invoke = [](I* iface, Args... args) -> HRESULT { return self<Callback>(iface)->call(args...); };
            return v;
        }();
        return table;
    }
};

// callback<I, Vtbl, Args...>(iid, function): one reference held by the caller.
template <class I, class Vtbl, class... Args, class F>
I* callback(const IID& iid, F call) {
    auto* object = make<Callback<I, Vtbl, Args...>>(iid);
    object->call = std::move(call);
    return as<I>(object);
}

}  // namespace ravo::test::com
