#pragma once

#include <exception>
#include <list>
#include <set>
#include <thread>
#include <type_traits>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "FB/APITypes.h"
#include "FB/FBExport.h"

namespace FB {

// The browser's services for one plug-in instance: posting work to the page's main
// thread, synchronous access to the main thread from a worker, and the objects the
// browser retains for the plug-in. The browser derives from it.
class FB_EXPORT BrowserHost : public boost::enable_shared_from_this<BrowserHost> {
public:
    BrowserHost();
    virtual ~BrowserHost();

    bool isMainThread() const;

    // Posts f to the main thread's event loop, after every earlier post. Returns false
    // (and drops f) once the host is shut down; a post still queued at shutdown is dropped too.
    bool ScheduleOnMainThread(const boost::function<void()>& f);

    // Runs f on the main thread and returns its result: directly on the main thread,
    // else posted and waited for. Fails with script_error "Could not marshal to main
    // thread" after shutdown, and wakes the waiters when shutdown comes. A read the
    // main thread has started owns f and its result until it ends, so a waiter that
    // shutdown releases early leaves nothing behind that the main thread still uses.
    template <class F>
    auto CallOnMainThread(F f) -> decltype(f()) {
        typedef decltype(f()) R;
        if constexpr (std::is_void<R>::value) {
            callOnMainThread(boost::function<void()>(std::move(f)));
        } else {
            auto result = boost::make_shared<boost::optional<R>>();
            callOnMainThread(boost::function<void()>([result, f]() mutable { *result = f(); }));
            return std::move(**result);
        }
    }

    // Runs blocking (a wait for the plug-in's worker) on a helper thread while this, the
    // main thread, keeps answering the host's CallOnMainThread requests, so a worker
    // that needs the main thread can finish. Rethrows what blocking throws.
    void runServingCalls(const boost::function<void()>& blocking);

    // From now on every post to the page is dropped; waiting workers fail.
    virtual void shutdown();
    bool isShutDown() const;

    // Scriptable objects handed to the page, kept alive for it until it lets them go.
    void retainJSAPIPtr(const JSAPIPtr& obj);
    void releaseJSAPIPtr(const JSAPIPtr& obj);
    void freeRetainedObjects();

protected:
    // The browser's event loop: runs task on the main thread later, in posting order.
    virtual void postToMainThread(const boost::function<void()>& task) = 0;
    // The host is made on the main thread; a browser may rebind it.
    void setMainThread(std::thread::id id) { m_mainThread = id; }

private:
    struct Call;
    void callOnMainThread(boost::function<void()> f);
    boost::shared_ptr<Call> nextUnstartedCall() const;

    std::thread::id m_mainThread;
    mutable boost::mutex m_mutex;
    bool m_shutDown = false;
    boost::condition_variable m_callsChanged;
    std::list<boost::shared_ptr<Call>> m_waiting; // in posting order
    std::multiset<JSAPIPtr> m_retained;
};

} // namespace FB
