#include "FB/JSObject.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "FB/BrowserHost.h"
#include "FB/Exceptions.h"

namespace FB {

JSObject::JSObject(const BrowserHostPtr& host) : m_host(host) {}
JSObject::~JSObject() = default;

// The same post with no fallback: a failure to hand the page its arguments is not caught.
void JSObject::InvokeAsync(const std::string& name, VariantList args) {
    JSObject::InvokeAsyncOr(name, std::move(args), JSObjectPtr());
}

// The task holds its arguments through one pointer: the function objects that carry it to
// the main thread copy it on their way, and a copy of a big text costs a fresh block each.
void JSObject::InvokeAsyncOr(const std::string& name, VariantList args, const JSObjectPtr& fallback) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw std::runtime_error("Cannot invoke asynchronously");
    JSObjectPtr self = shared_from_this();
    auto held = boost::make_shared<VariantList>(std::move(args));
    host->ScheduleOnMainThread([self, name, held, fallback] {
        try {
            self->invokeNow(name, std::move(*held));
        } catch (const std::bad_alloc&) {
            if (!fallback) throw;
            fallback->invokeNow("", variant_list_of(static_cast<unsigned long>(1),
                                                    std::string("out of memory: no room to hand the page a result")));
        }
    });
}

void JSObject::getObjectValues(VariantMap& out) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw script_error("Could not marshal to main thread");
    // The read holds the object and its own result: a waiter released early by teardown
    // leaves the main thread nothing freed to write into.
    JSObjectPtr self = shared_from_this();
    out = host->CallOnMainThread([self] {
        VariantMap values;
        self->readObjectValues(values);
        return values;
    });
}

bool JSObject::getArrayValues(VariantList& out) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw script_error("Could not marshal to main thread");
    JSObjectPtr self = shared_from_this();
    auto values = host->CallOnMainThread([self] {
        boost::optional<VariantList> read(VariantList{});
        if (!self->readArrayValues(*read)) read.reset();
        return read;
    });
    if (!values) return false;
    out = std::move(*values);
    return true;
}

} // namespace FB
