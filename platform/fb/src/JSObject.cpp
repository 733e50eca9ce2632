#include "FB/JSObject.h"

#include <stdexcept>

#include "FB/BrowserHost.h"
#include "FB/Exceptions.h"

namespace FB {

JSObject::JSObject(const BrowserHostPtr& host) : m_host(host) {}
JSObject::~JSObject() = default;

void JSObject::InvokeAsync(const std::string& name, const VariantList& args) {
    BrowserHostPtr host = m_host.lock();
    if (!host) throw std::runtime_error("Cannot invoke asynchronously");
    JSObjectPtr self = shared_from_this();
    host->ScheduleOnMainThread([self, name, args] { self->invokeNow(name, args); });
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
