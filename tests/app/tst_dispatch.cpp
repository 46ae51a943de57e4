// The execution layer: ordering, concurrency, thread affinity, timers, groups, semaphores,
// singletons and the hop to the GUI thread.
#include "app/dispatch.h"
#include "app/mainqueue.h"
#include "app/singleton.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Counts constructions. The constructor holds on until both racing callers have announced
// themselves, so the second one calls shared() while the first is still constructing.
struct SlowThing {
    // Counts finished constructions; the test expects exactly one.
    static inline std::atomic<int> constructed{0};
    // Each racing thread raises this before calling shared(); the constructor waits until it
    // reaches 2.
    static inline std::atomic<int> callers{0};
    SlowThing()
    {
        // The 10-second deadline ends the wait if the second caller never arrives, so a failing
        // singleton shows up in the count check instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (callers.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ++constructed;
    }
};

// Spins the event loop until pred is true or ms pass, so queued GUI-thread work can run meanwhile;
// returns whether pred became true.
template <typename Pred> bool waitFor(Pred pred, int ms = 10000) { return QTest::qWaitFor(pred, ms); }

} // namespace

class TestDispatch : public QObject {
    Q_OBJECT
private slots:
    void serialRunsInOrderOnOneThread();
    void syncRunsOnTheQueueThread();
    void syncFromInsideTheQueueDoesNotDeadlock();
    void concurrentRunsBlocksAtOnce();
    void outOfRangeMappingsThrow_data();
    void outOfRangeMappingsThrow();
    void emptyCallableThrows();
    void mainQueueIsServedAndAfterWaits();
    void groupsAndSemaphores();
    void suspendHoldsBlocksUntilResume();
    void applyCoversEveryIndex();
    void copiesShareTheQueue();
    void singletonRaceConstructsOnce();
    void mainQueueHopRunsInlineOrQueued();
};

void TestDispatch::serialRunsInOrderOnOneThread()
{
    dispatch::queue q("serial");
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    for (int i = 0; i < 200; ++i) {
        // running counts blocks in flight and maxRunning keeps the peak, which must stay 1 on a
        // serial queue.
        q.async([&, i] {
            const int now = ++running;
            maxRunning = std::max(maxRunning.load(), now);
            std::lock_guard lock(m);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            --running;
        });
    }
    // An empty sync returns only after every earlier async block on this serial queue has run, so
    // it serves as a barrier before the checks.
    q.sync([] {});
    QCOMPARE(order.size(), size_t(200));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(order[i], i);
    QCOMPARE(maxRunning.load(), 1);
    for (const auto& t : threads)
        QCOMPARE(t, threads.front());
    // The blocks ran on the queue's own thread, not on the test thread.
    QVERIFY(threads.front() != std::this_thread::get_id());
    QCOMPARE(q.label(), std::string("serial"));
}

void TestDispatch::syncRunsOnTheQueueThread()
{
    dispatch::queue q("database");
    std::thread::id asyncThread;
    // Records the queue's thread from a first sync, so the three concurrent callers can be
    // compared against it.
    q.sync([&] { asyncThread = std::this_thread::get_id(); });
    // Even an idle queue runs a synchronous block on its own thread, never on the caller's.
    std::vector<std::thread::id> seen(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { q.sync([&, i] { seen[i] = std::this_thread::get_id(); }); });
    for (auto& t : callers)
        t.join();
    for (const auto& id : seen)
        QCOMPARE(id, asyncThread);
    QVERIFY(asyncThread != std::this_thread::get_id());
    // A value computed inside sync is visible to the caller afterwards.
    int result = 0;
    q.sync([&] { result = 42; });
    QCOMPARE(result, 42);
}

void TestDispatch::syncFromInsideTheQueueDoesNotDeadlock()
{
    dispatch::queue q("nested");
    bool inner = false;
    // isCurrent is true inside the block, and the nested sync on the same queue must run inline
    // rather than wait behind the outer block that holds the queue.
    q.sync([&] {
        QVERIFY(q.isCurrent());
        q.sync([&] { inner = true; });
    });
    QVERIFY(inner);
    QVERIFY(!q.isCurrent());
}

void TestDispatch::concurrentRunsBlocksAtOnce()
{
    dispatch::queue q("concurrent", dispatch::Concurrent);
    // Four blocks that can only all finish if they run at the same time.
    dispatch::semaphore arrived(0);
    dispatch::semaphore release(0);
    dispatch::group g;
    for (int i = 0; i < 4; ++i) {
        g.async(q, [&] {
            arrived.signal();
            release.wait(dispatch::TIME_FOREVER);
        });
    }
    for (int i = 0; i < 4; ++i)
        QCOMPARE(arrived.wait(dispatch::time(dispatch::TIME_NOW, 10 * dispatch::NSEC_PER_SEC)), 0L);
    for (int i = 0; i < 4; ++i)
        release.signal();
    QCOMPARE(g.wait(dispatch::time(dispatch::TIME_NOW, 10 * dispatch::NSEC_PER_SEC)), 0L);
}

void TestDispatch::outOfRangeMappingsThrow_data()
{
    // Kind 0 builds a queue of the given type; kind 1 syncs on the global queue of the given
    // priority.
    QTest::addColumn<int>("kind"); // 0 = queue type, 1 = priority
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("throws");
    QTest::newRow("serial") << 0 << 0 << false;
    QTest::newRow("concurrent") << 0 << 1 << false;
    // Values just past the accepted ranges (type 2 or -1, priority 4) must throw
    // std::out_of_range.
    QTest::newRow("type 2") << 0 << 2 << true;
    QTest::newRow("type -1") << 0 << -1 << true;
    QTest::newRow("priority high") << 1 << 0 << false;
    QTest::newRow("priority background") << 1 << 3 << false;
    QTest::newRow("priority 4") << 1 << 4 << true;
}

void TestDispatch::outOfRangeMappingsThrow()
{
    QFETCH(int, kind);
    QFETCH(int, value);
    QFETCH(bool, throws);
    bool threw = false;
    std::string what;
    try {
        if (kind == 0)
            dispatch::queue q("x", static_cast<dispatch::QueueType>(value));
        else
            dispatch::queue::global(static_cast<dispatch::QueuePriority>(value)).sync([] {});
    } catch (const std::out_of_range& e) {
        threw = true;
        what = e.what();
    }
    QCOMPARE(threw, throws);
    if (throws)
        QCOMPARE(what, std::string("_Map_base::at"));
}

void TestDispatch::emptyCallableThrows()
{
    dispatch::queue q("empty");
    // An empty std::function throws bad_function_call back to the synchronous caller.
    QVERIFY_THROWS_EXCEPTION(std::bad_function_call, q.sync(std::function<void()>()));
    // An asynchronous empty block fails on the queue's thread; the queue keeps working.
    q.async(std::function<void()>());
    bool after = false;
    q.sync([&] { after = true; });
    QVERIFY(after);
}

void TestDispatch::mainQueueIsServedAndAfterWaits()
{
    std::atomic<bool> ran{false};
    std::thread::id mainThread;
    dispatch::queue::main().async([&] {
        mainThread = std::this_thread::get_id();
        ran = true;
    });
    // The main queue's block is reached by spinning the event loop, and it must run on a thread
    // other than the test thread.
    QVERIFY(waitFor([&] { return ran.load(); }));
    QVERIFY(mainThread != std::this_thread::get_id());

    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> firedAfterMs{-1};
    // A 300 ms timer on the main queue; firedAfterMs stays -1 until it fires, and the 290 ms bound
    // leaves 10 ms of slack.
    dispatch::after(
        dispatch::time(dispatch::TIME_NOW, 300 * dispatch::NSEC_PER_MSEC), dispatch::queue::main().handle(), [&] {
            firedAfterMs
                = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
        });
    QVERIFY(waitFor([&] { return firedAfterMs.load() >= 0; }));
    QVERIFY2(firedAfterMs.load() >= 290, qPrintable(QString::number(firedAfterMs.load())));

    // Timers fire in deadline order, not submission order.
    std::mutex m;
    std::vector<int> order;
    dispatch::queue q("timers");
    // Both deadlines from one instant: a test thread descheduled between the two calls must not
    // swap them.
    const dispatch::time_t base = dispatch::time(dispatch::TIME_NOW, 0);
    // The later deadline (base+200 ms) is submitted first, yet the block pushing 2 must run after
    // the one pushing 1 (base+50 ms).
    dispatch::after(dispatch::time(base, 200 * dispatch::NSEC_PER_MSEC), q.handle(), [&] {
        std::lock_guard lock(m);
        order.push_back(2);
    });
    dispatch::after(dispatch::time(base, 50 * dispatch::NSEC_PER_MSEC), q.handle(), [&] {
        std::lock_guard lock(m);
        order.push_back(1);
    });
    QVERIFY(waitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 2;
    }));
    QCOMPARE(order, (std::vector<int>{1, 2}));
}

void TestDispatch::groupsAndSemaphores()
{
    dispatch::group g;
    dispatch::queue worker("group-worker");
    std::atomic<int> done{0};
    std::atomic<bool> notified{false};
    dispatch::semaphore gate(0); // the blocks finish only once the test opens it
    for (int i = 0; i < 5; ++i)
        g.async(dispatch::queue::global(dispatch::Default), [&] {
            gate.wait(dispatch::TIME_FOREVER);
            ++done;
        });
    // notify runs on worker once the group is empty and records whether all five blocks had
    // finished by then.
    g.notify(worker, [&] { notified = done.load() == 5; });
    // With the gate closed, a 50 ms wait must time out (nonzero), and the notify block must not
    // have run yet.
    QVERIFY(g.wait(dispatch::time(dispatch::TIME_NOW, 50 * dispatch::NSEC_PER_MSEC)) != 0);
    QVERIFY(!notified.load());
    for (int i = 0; i < 5; ++i)
        gate.signal();
    QCOMPARE(g.wait(dispatch::TIME_FOREVER), 0L);
    QCOMPARE(done.load(), 5);
    QVERIFY(waitFor([&] { return notified.load(); }));

    dispatch::group pending;
    // enter without leave keeps the group busy, so the wait times out; after leave, an immediate
    // TIME_NOW wait returns 0.
    pending.enter();
    QVERIFY(pending.wait(dispatch::time(dispatch::TIME_NOW, 50 * dispatch::NSEC_PER_MSEC)) != 0);
    pending.leave();
    QCOMPARE(pending.wait(dispatch::TIME_NOW), 0L);

    // Starting at 1, the semaphore allows one wait without blocking; the second wait times out
    // until signal adds one back.
    dispatch::semaphore binary(1);
    QCOMPARE(binary.wait(dispatch::TIME_NOW), 0L);
    QVERIFY(binary.wait(dispatch::time(dispatch::TIME_NOW, 20 * dispatch::NSEC_PER_MSEC)) != 0);
    binary.signal();
    QCOMPARE(binary.wait(dispatch::TIME_NOW), 0L);

    // once runs its block only on the first call for a token, so three calls leave calls at 1.
    dispatch::once_t token;
    int calls = 0;
    for (int i = 0; i < 3; ++i)
        dispatch::once(token, [&] { ++calls; });
    QCOMPARE(calls, 1);
}

void TestDispatch::suspendHoldsBlocksUntilResume()
{
    dispatch::queue q("suspended");
    // Suspending before submitting means the block is held from the start.
    q.suspend();
    dispatch::semaphore ran(0);
    q.async([&] { ran.signal(); });
    // The block must not run while the queue is suspended: give it every chance to for 200 ms.
    QVERIFY(ran.wait(dispatch::time(dispatch::TIME_NOW, 200 * dispatch::NSEC_PER_MSEC)) != 0);
    q.resume();
    // After resume the held block must run within 10 seconds.
    QCOMPARE(ran.wait(dispatch::time(dispatch::TIME_NOW, 10 * dispatch::NSEC_PER_SEC)), 0L);
}

void TestDispatch::applyCoversEveryIndex()
{
    for (const dispatch::QueueType type : {dispatch::Serial, dispatch::Concurrent}) {
        dispatch::queue q("apply", type);
        // Each of the 64 counters must end at 1 for both queue types, so apply hands every index
        // from 0 to 63 over exactly once.
        std::vector<std::atomic<int>> hits(64);
        q.apply(hits.size(), [&](size_t i) { ++hits[i]; });
        for (const auto& h : hits)
            QCOMPARE(h.load(), 1);
    }
}

void TestDispatch::copiesShareTheQueue()
{
    // Heap-allocated so that the original can be destroyed while the copy's move target lives on.
    auto* original = new dispatch::queue("shared");
    dispatch::queue copy(*original);
    dispatch::queue moved(std::move(copy));
    std::thread::id a;
    std::thread::id b;
    original->sync([&] { a = std::this_thread::get_id(); });
    delete original; // the copy still holds the queue
    moved.sync([&] { b = std::this_thread::get_id(); });
    // The same thread before and after the original is deleted shows the copy and the move share
    // one underlying queue, and its label too.
    QCOMPARE(a, b);
    QCOMPARE(moved.label(), std::string("shared"));
}

void TestDispatch::singletonRaceConstructsOnce()
{
    // Two threads race on shared(); SlowThing's constructor waits until both have raised callers,
    // so the second call lands during construction.
    SlowThing* seen[2] = {nullptr, nullptr};
    std::thread t1([&] {
        ++SlowThing::callers;
        seen[0] = Singleton<SlowThing>::shared();
    });
    std::thread t2([&] {
        ++SlowThing::callers;
        seen[1] = Singleton<SlowThing>::shared();
    });
    t1.join();
    t2.join();
    // One construction, and one pointer for both threads and for a later call.
    QCOMPARE(SlowThing::constructed.load(), 1);
    QVERIFY(seen[0] != nullptr);
    QCOMPARE(seen[0], seen[1]);
    QCOMPARE(Singleton<SlowThing>::shared(), seen[0]);
}

void TestDispatch::mainQueueHopRunsInlineOrQueued()
{
    // Creating it here, before any hop, places it on the GUI thread.
    Singleton<QMainQueue>::shared(); // created on this (the GUI) thread, as at start-up
    bool inlineRan = false;
    // Called on the GUI thread, the block runs inline.
    runInMainThread([&] { inlineRan = true; });
    QVERIFY(inlineRan); // emitted on the GUI thread: ran before the emit returned

    std::mutex m;
    std::vector<int> order;
    std::vector<bool> onGui;
    std::atomic<bool> emitted{false};
    QThread* gui = QThread::currentThread();
    // Twenty hops from a worker thread must be queued to the GUI thread and run there in
    // submission order.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            runInMainThread([&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
                onGui.push_back(QThread::currentThread() == gui);
            });
        emitted = true;
    });
    // After the join nothing has run yet, because the GUI thread's event loop has not spun since.
    worker.join();
    {
        std::lock_guard lock(m);
        QVERIFY(order.empty()); // queued, not run on the worker
    }
    // waitFor spins the event loop, which delivers the queued blocks.
    QVERIFY(waitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 20;
    }));
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(order[i], i);
        QVERIFY(onGui[i]);
    }
}

// Runs the tests under a QCoreApplication, with no GUI, which gives waitFor an event loop to spin.
QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"
