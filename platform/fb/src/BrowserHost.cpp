#include "FB/BrowserHost.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>

#include "FB/Exceptions.h"
#include "FB/JSAPI.h"

namespace FB {

// One synchronous call from a worker, waiting for the main thread. The record owns the
// function (and through it the object read and the result): the main thread may still be
// running it when shutdown has already released the waiter.
struct BrowserHost::Call {
    explicit Call(boost::function<void()> fn) : f(std::move(fn)) {}

    // Main thread: runs f unless it ran or its waiter gave up.
    void run() {
        {
            boost::lock_guard<boost::mutex> lock(mutex);
            if (started || failed) return;
            started = true;
        }
        std::exception_ptr e;
        try {
            f();
        } catch (...) {
            e = std::current_exception();
        }
        boost::lock_guard<boost::mutex> lock(mutex);
        error = e;
        done = true;
        cond.notify_all();
    }

    boost::function<void()> f;
    boost::mutex mutex;
    boost::condition_variable cond;
    bool started = false;
    bool done = false;
    bool failed = false;
    std::exception_ptr error;
};

BrowserHost::BrowserHost() : m_mainThread(std::this_thread::get_id()) {}
BrowserHost::~BrowserHost() = default;

bool BrowserHost::isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

bool BrowserHost::isShutDown() const {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_shutDown;
}

bool BrowserHost::ScheduleOnMainThread(const boost::function<void()>& f) {
    if (isShutDown()) return false;
    boost::weak_ptr<BrowserHost> weak = shared_from_this();
    // The check at run time drops what was still queued when the host shut down.
    postToMainThread([weak, f] {
        BrowserHostPtr self = weak.lock();
        if (!self || self->isShutDown()) return;
        f();
    });
    return true;
}

void BrowserHost::callOnMainThread(boost::function<void()> f) {
    if (isMainThread()) {
        f();
        return;
    }
    auto call = boost::make_shared<Call>(std::move(f));
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_shutDown) throw script_error("Could not marshal to main thread");
        m_waiting.push_back(call);
        m_callsChanged.notify_all();
    }
    bool posted = ScheduleOnMainThread([call] { call->run(); });
    bool done = false;
    std::exception_ptr error;
    if (posted) {
        boost::unique_lock<boost::mutex> lock(call->mutex);
        while (!call->done && !call->failed) call->cond.wait(lock);
        done = call->done;
        error = call->error;
    }
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_waiting.remove(call);
    }
    if (!done) throw script_error("Could not marshal to main thread");
    if (error) std::rethrow_exception(error);
}

boost::shared_ptr<BrowserHost::Call> BrowserHost::nextUnstartedCall() const {
    for (const auto& call : m_waiting) {
        boost::lock_guard<boost::mutex> lock(call->mutex);
        if (!call->started && !call->failed) return call;
    }
    return boost::shared_ptr<Call>();
}

void BrowserHost::runServingCalls(const boost::function<void()>& blocking) {
    bool finished = false;
    std::exception_ptr error;
    std::thread helper([&] {
        try {
            blocking();
        } catch (...) {
            error = std::current_exception();
        }
        boost::lock_guard<boost::mutex> lock(m_mutex);
        finished = true;
        m_callsChanged.notify_all();
    });
    for (;;) {
        boost::shared_ptr<Call> call;
        {
            boost::unique_lock<boost::mutex> lock(m_mutex);
            while (!finished && !(call = nextUnstartedCall())) m_callsChanged.wait(lock);
            if (!call) break;
        }
        call->run();
    }
    helper.join();
    if (error) std::rethrow_exception(error);
}

void BrowserHost::shutdown() {
    std::list<boost::shared_ptr<Call>> waiting;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_shutDown = true;
        waiting.swap(m_waiting);
        m_callsChanged.notify_all();
    }
    // Started reads are released too: teardown runs on the main thread, so a started
    // read lies beneath it (a page getter tore the instance down) and cannot end first.
    for (const auto& call : waiting) {
        boost::lock_guard<boost::mutex> lock(call->mutex);
        call->failed = true;
        call->cond.notify_all();
    }
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr& obj) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_retained.insert(obj);
}

void BrowserHost::releaseJSAPIPtr(const JSAPIPtr& obj) {
    JSAPIPtr last; // released outside the lock: a destructor may come back here
    boost::lock_guard<boost::mutex> lock(m_mutex);
    auto it = m_retained.find(obj);
    if (it != m_retained.end()) {
        last = *it;
        m_retained.erase(it);
    }
}

void BrowserHost::freeRetainedObjects() {
    std::multiset<JSAPIPtr> retained;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        retained.swap(m_retained);
    }
}

} // namespace FB
