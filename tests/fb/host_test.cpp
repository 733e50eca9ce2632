// A worker's read of a page object, marshalled to the main thread, against teardown of
// the host from inside that read, and the main thread answering reads while it waits for
// a worker.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

using namespace std::chrono_literals;

struct Probe {
    std::atomic<bool> readStarted{false};
    std::promise<void> workerFinished;
    std::shared_future<void> workerDone = workerFinished.get_future().share();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringRead{false};
};

// A page object whose read tears the host down, as a page getter that removes the
// plug-in element does, and then goes on reading after the worker has given up.
class TearingObject : public FB::JSObject {
public:
    TearingObject(const FB::BrowserHostPtr& host, const boost::shared_ptr<Probe>& probe)
        : FB::JSObject(host), m_probe(probe) {}
    ~TearingObject() override { m_probe->destroyed = true; }

protected:
    void readObjectValues(FB::VariantMap& out) override {
        out["first"] = 1;
        tearDownAndWait();
        for (int i = 0; i < 100; ++i) out["k" + std::to_string(i)] = i;
    }
    bool readArrayValues(FB::VariantList& out) override {
        out.push_back(1);
        tearDownAndWait();
        for (int i = 0; i < 100; ++i) out.push_back(i);
        return true;
    }
    void invokeNow(const std::string&, FB::VariantList) override {}

private:
    void tearDownAndWait() {
        boost::shared_ptr<Probe> probe = m_probe; // not through this once the worker may have let go
        probe->readStarted = true;
        getHost()->shutdown();
        // Only a guard against a hang: a loaded machine may take long to run the worker.
        bool done = probe->workerDone.wait_for(120s) == std::future_status::ready;
        EXPECT_TRUE(done) << "teardown releases the waiting worker";
        if (probe->destroyed) probe->destroyedDuringRead = true;
    }

    boost::shared_ptr<Probe> m_probe;
};

TEST(BrowserHost, TeardownInsideAWorkersReadLeavesTheReadWhatItUses) {
    for (bool asList : {false, true}) {
        SCOPED_TRACE(asList ? "list" : "map");
        auto host = boost::make_shared<FakeHost>();
        auto probe = boost::make_shared<Probe>();
        std::atomic<bool> failed{false};
        std::thread worker([&] {
            FB::variant value(FB::JSObjectPtr(boost::make_shared<TearingObject>(host, probe)));
            try {
                if (asList)
                    value.convert_cast<FB::VariantList>();
                else
                    value.convert_cast<FB::VariantMap>();
            } catch (const FB::script_error& e) {
                EXPECT_STREQ(e.what(), "Could not marshal to main thread");
                failed = true;
            }
            value = FB::variant(); // the worker's last reference to the page object
            probe->workerFinished.set_value();
        });
        while (!probe->readStarted) {
            host->runPosted();
            std::this_thread::sleep_for(1ms);
        }
        worker.join();
        EXPECT_TRUE(failed) << "the queued call fails; its callbacks are dropped with the host";
        EXPECT_FALSE(probe->destroyedDuringRead) << "the page object outlived the read that used it";
        EXPECT_TRUE(probe->destroyed) << "and went once the read was over";
    }
}

TEST(BrowserHost, MainThreadAnswersReadsWhileWaitingForAWorker) {
    auto host = boost::make_shared<FakeHost>();
    auto obj = boost::make_shared<FakeObject>(host, FB::VariantList{1, "two"});
    FB::VariantList read;
    // Stands for the plug-in's wait for its queue, whose task needs the page object.
    host->runServingCalls([&] {
        std::thread worker([&] { read = FB::variant(FB::JSObjectPtr(obj)).convert_cast<FB::VariantList>(); });
        worker.join();
    });
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].convert_cast<std::string>(), "two");
    host->runPosted(); // the posted copy of the call finds it answered and does nothing

    EXPECT_THROW(host->runServingCalls([] { throw std::runtime_error("wait failed"); }), std::runtime_error);
}

} // namespace
