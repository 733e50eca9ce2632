#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>

#include "FB/APITypes.h"
#include "FB/FBExport.h"
#include "FB/variant.h"

namespace FB {

// A page object (function, object or array) held by reference. The browser derives
// from it; its read and call operations run on the main thread only, and this base
// marshals them there from other threads.
class FB_EXPORT JSObject : public boost::enable_shared_from_this<JSObject> {
public:
    explicit JSObject(const BrowserHostPtr& host);
    virtual ~JSObject();

    // Calls the page function itself (empty name) or its member `name` later, on the
    // main thread from the page's event loop, never inside the caller. Callable from
    // any thread. Dropped once the host is shut down; throws std::runtime_error
    // "Cannot invoke asynchronously" when the host no longer exists. The arguments are
    // taken over, not copied on their way: a result of many MiB crosses whole.
    virtual void InvokeAsync(const std::string& name, VariantList args);
    // As InvokeAsync, for a call the page must hear of exactly once (a queued call's
    // result): when the browser has no room to hand args to the page, the page function
    // `fallback` is called instead with (1, "out of memory: ...").
    virtual void InvokeAsyncOr(const std::string& name, VariantList args, const JSObjectPtr& fallback);

    // The object's own properties, shallow (nested objects stay references).
    void getObjectValues(VariantMap& out);
    // The elements of a page array; false when the object is not an array.
    bool getArrayValues(VariantList& out);

    BrowserHostPtr getHost() const { return m_host.lock(); }

protected:
    // Main thread only.
    virtual void readObjectValues(VariantMap& out) = 0;
    virtual bool readArrayValues(VariantList& out) = 0;
    virtual void invokeNow(const std::string& name, VariantList args) = 0;

private:
    boost::weak_ptr<BrowserHost> m_host;
};

} // namespace FB
