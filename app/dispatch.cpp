/*
 * Runs the dispatch layer on standard threads. Each queue keeps a State holding a mutex, a
 * condition variable and a task deque, and its worker threads share that State with the Queue
 * object, so the workers outlive it. A serial queue gets one worker at construction, and an
 * external queue runs on whatever thread calls serveHere. A concurrent queue starts detached
 * workers on push while none is idle, up to 64, and each worker leaves after five idle seconds.
 * Groups count entered work and hold notifications until the count reaches zero, and a single
 * Timer thread pushes delayed blocks when they are due.
 */
#include "app/dispatch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace dispatch {

namespace {

// Nanoseconds since the steady clock's epoch, the same scale as dispatch::time_t deadlines, so a
// deadline converts straight back to a steady_clock time point.
std::uint64_t nowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Returns the predicate's value, so false means the deadline passed first; TIME_FOREVER waits with
// no deadline at all.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_t deadline,
    const std::function<bool()>& ready)
{
    if (deadline == TIME_FOREVER) {
        cv.wait(lock, ready);
        return true;
    }
    const auto tp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
    return cv.wait_until(lock, tp, ready);
}

// A block that escapes from an asynchronous submission has nobody to report to; say so on
// standard error and keep the queue alive.
void runReporting(const std::string& label, const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch queue \"%s\": block threw: %s\n", label.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch queue \"%s\": block threw\n", label.c_str());
    }
}

} // namespace

// Example: base 10 with delta -3 gives 7; base 2 with delta -5 gives 1, not 0, because 0 would
// read as TIME_NOW. TIME_FOREVER stays TIME_FOREVER whatever the delta.
time_t time(time_t when, std::int64_t delta)
{
    if (when == TIME_FOREVER)
        return TIME_FOREVER;
    const std::uint64_t base = when == TIME_NOW ? nowNs() : when;
    if (delta < 0)
        return base > static_cast<std::uint64_t>(-delta) ? base + delta : 1;
    return base + static_cast<std::uint64_t>(delta);
}

namespace detail {

class Queue : public std::enable_shared_from_this<Queue> {
public:
    enum class Kind { Serial, Concurrent, External };

    struct State {
        std::string label;
        Kind kind;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        // A count, not a flag: each suspend needs its own resume, and workers take no task while
        // it is above zero.
        int suspended = 0;
        bool closing = false;
        // threads counts live workers and idle counts those now waiting; push reads both to decide
        // whether to start another worker.
        int threads = 0;
        int idle = 0;
        std::thread::id worker; // serial and external queues
    };

    Queue(std::string label, Kind kind) : m_state(std::make_shared<State>())
    {
        m_state->label = std::move(label);
        m_state->kind = kind;
        // Only serial queues start a worker here; startWorker expects the mutex held, as on the
        // push path, because it updates threads and worker.
        if (kind == Kind::Serial) {
            std::lock_guard lock(m_state->mutex);
            startWorker(false);
        }
    }

    // Workers keep the State alive through their own shared_ptr; closing wakes them so that each
    // exits once the deque is empty.
    ~Queue()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
        m_state->cv.notify_all();
    }

    void push(std::function<void()> fn)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(fn));
        // Example: with two workers both busy (idle 0), a push starts a third; at 64 threads the
        // task waits for a worker to finish.
        if (m_state->kind == Kind::Concurrent && m_state->idle == 0 && m_state->threads < kMaxThreads)
            startWorker(true);
        m_state->cv.notify_one();
    }

    bool isCurrent() const
    {
        // Always false for a concurrent queue, which has no single worker; an external queue only
        // becomes current after serveHere.
        return m_state->kind != Kind::Concurrent && m_state->worker == std::this_thread::get_id();
    }

    void sync(const std::function<void()>& fn)
    {
        if (isCurrent()) { // already on this queue: waiting for ourselves would never end
            fn();
            return;
        }
        // The pushed block captures these locals by reference, which holds only because the caller
        // waits below until the block has set done.
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        // An exception from fn is carried back and rethrown on the calling thread, so it never
        // reaches runReporting.
        std::exception_ptr error;
        push([&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(doneMutex);
            done = true;
            doneCv.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
        if (error)
            std::rethrow_exception(error);
    }

    void suspend()
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->suspended;
    }

    void resume()
    {
        std::lock_guard lock(m_state->mutex);
        // Extra resumes are ignored; only the step down to zero wakes the workers, because they
        // wait while suspended.
        if (m_state->suspended > 0 && --m_state->suspended == 0)
            m_state->cv.notify_all();
    }

    bool concurrent() const { return m_state->kind == Kind::Concurrent; }
    const std::string& label() const { return m_state->label; }

    [[noreturn]] void serveHere()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->worker = std::this_thread::get_id();
            ++m_state->threads;
        }
        workerLoop(m_state, false);
        std::abort(); // an external queue is never closed while it is being served
    }

private:
    static constexpr int kMaxThreads = 64;

    void startWorker(bool mayRetire)
    {
        ++m_state->threads;
        std::shared_ptr<State> state = m_state;
        // The lambda copies the shared_ptr, so the State lives as long as the thread even after
        // the Queue is gone.
        std::thread t([state, mayRetire] { workerLoop(state, mayRetire); });
        // Recorded under the mutex before detaching so that isCurrent can recognise the serial
        // worker; concurrent workers leave worker unset.
        if (state->kind == Kind::Serial)
            state->worker = t.get_id();
        t.detach();
    }

    static void workerLoop(const std::shared_ptr<State>& s, bool mayRetire)
    {
        std::unique_lock lock(s->mutex);
        for (;;) {
            // idle is raised only while waiting, so push treats a worker that is running a block
            // as busy.
            ++s->idle;
            const auto ready = [&] { return s->closing || (!s->tasks.empty() && s->suspended == 0); };
            bool got;
            // Concurrent workers wait at most five seconds; a false result means nothing arrived,
            // and the worker retires below.
            if (mayRetire)
                got = s->cv.wait_for(lock, std::chrono::seconds(5), ready);
            else {
                s->cv.wait(lock, ready);
                got = true;
            }
            --s->idle;
            // Exits on time-out, or on close once the deque is empty; a closing queue with tasks
            // left does not exit here.
            if (!got || (s->tasks.empty() && s->closing)) {
                --s->threads;
                return;
            }
            // A wake-up can find the work taken by another worker or the queue suspended again;
            // the loop then waits once more.
            if (s->tasks.empty() || s->suspended > 0)
                continue;
            std::function<void()> fn = std::move(s->tasks.front());
            s->tasks.pop_front();
            // The block runs without the mutex, so it may push to this queue or suspend it without
            // deadlocking.
            lock.unlock();
            runReporting(s->label, fn);
            fn = nullptr; // release captures outside the lock
            lock.lock();
        }
    }

    std::shared_ptr<State> m_state;
};

class Group {
public:
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<queue_t, std::function<void()>>> notifications;

    void enter()
    {
        std::lock_guard lock(mutex);
        ++count;
    }

    void leave()
    {
        std::vector<std::pair<queue_t, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex);
            // The count never drops below zero, so an unmatched leave changes nothing.
            if (count > 0)
                --count;
            if (count == 0) {
                due.swap(notifications);
                cv.notify_all();
            }
        }
        // Notifications are pushed after the group mutex is released, so a queue's mutex is never
        // taken while it is held.
        for (auto& [q, fn] : due)
            q->push(std::move(fn));
    }

    long wait(time_t timeout)
    {
        std::unique_lock lock(mutex);
        // Returns 0 when the count reached zero before the deadline and 1 on time-out.
        return waitUntil(cv, lock, timeout, [&] { return count == 0; }) ? 0 : 1;
    }

    void notify(const queue_t& q, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex);
            // With nothing outstanding the block goes straight to its queue; otherwise the leave
            // that empties the group pushes it.
            if (count != 0) {
                notifications.emplace_back(q, std::move(fn));
                return;
            }
        }
        q->push(std::move(fn));
    }
};

class Semaphore {
public:
    explicit Semaphore(long v) : value(v) { }
    std::mutex mutex;
    std::condition_variable cv;
    long value;
    long waiters = 0;

    // Returns 1 when some thread was waiting at the moment of the signal; the value is raised
    // either way.
    long signal()
    {
        std::lock_guard lock(mutex);
        ++value;
        cv.notify_one();
        return waiters > 0 ? 1 : 0;
    }

    long wait(time_t timeout)
    {
        std::unique_lock lock(mutex);
        ++waiters;
        // Example: at value 0 a waiter blocks; a signal makes the value 1, and the waiter takes it
        // back to 0 and returns 0.
        const bool ok = waitUntil(cv, lock, timeout, [&] { return value > 0; });
        --waiters;
        if (!ok)
            return 1;
        --value;
        return 0;
    }
};

// One thread that hands delayed blocks to their queues when their time comes.
class Timer {
public:
    static Timer& instance()
    {
        static Timer* timer = new Timer; // lives for the process, like the queues it feeds
        return *timer;
    }

    void add(time_t when, const queue_t& q, std::function<void()> fn)
    {
        std::lock_guard lock(m_mutex);
        // The multimap keeps entries ordered by deadline, with equal deadlines in the order they
        // were added; the notify makes the loop re-check the earliest entry.
        m_due.emplace(when, std::make_pair(q, std::move(fn)));
        m_cv.notify_one();
    }

private:
    Timer()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_due.empty()) {
                m_cv.wait(lock);
                continue;
            }
            const time_t first = m_due.begin()->first;
            // Sleeps until the earliest deadline, then checks again, since an add may have put an
            // earlier entry first.
            if (first > nowNs() && first != TIME_FOREVER) {
                m_cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first)));
                continue;
            }
            // A TIME_FOREVER entry never fires; the loop sleeps until an add brings an earlier
            // one.
            if (first == TIME_FOREVER) {
                m_cv.wait(lock);
                continue;
            }
            // The node is taken out under the lock and pushed with the lock released, so a push
            // never holds the timer mutex.
            auto node = m_due.extract(m_due.begin());
            lock.unlock();
            node.mapped().first->push(std::move(node.mapped().second));
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<time_t, std::pair<queue_t, std::function<void()>>> m_due;
};

} // namespace detail

using detail::Queue;

namespace {

// The mappings are hash tables built once; a value outside them fails the way the library's
// hash-table lookup has always reported it.
template <typename Map> const typename Map::mapped_type& lookup(const Map& map, int key)
{
    // An unknown key throws std::out_of_range carrying the message documented in the header.
    const auto it = map.find(key);
    if (it == map.end())
        throw std::out_of_range("_Map_base::at");
    return it->second;
}

Queue::Kind kindOf(QueueType type)
{
    // Only Serial and Concurrent are mapped; external queues come from queue::external.
    static const std::unordered_map<int, Queue::Kind> kinds
        = {{Serial, Queue::Kind::Serial}, {Concurrent, Queue::Kind::Concurrent}};
    return lookup(kinds, static_cast<int>(type));
}

int priorityOf(QueuePriority priority)
{
    static const std::unordered_map<int, int> priorities = {{High, 2}, {Default, 0}, {Low, -2}, {Background, -32768}};
    return lookup(priorities, static_cast<int>(priority));
}

void checkCallable(const std::function<void()>& fn)
{
    if (!fn)
        throw std::bad_function_call();
}

} // namespace

queue::queue(const std::string& label, QueueType type) : m_handle(std::make_shared<Queue>(label, kindOf(type))) { }
queue::queue(queue_t handle) : m_handle(std::move(handle)) { }
queue::queue(const queue& other) = default;
queue::queue(queue&& other) noexcept : m_handle(std::move(other.m_handle)) { }
queue::~queue() = default;

queue queue::global(QueuePriority priority)
{
    static std::mutex mutex;
    static std::unordered_map<int, queue_t> globals;
    const int p = priorityOf(priority);
    std::lock_guard lock(mutex);
    // Each mapped priority has one concurrent queue, created lazily; Low maps to -2, which gives
    // the label "global--2".
    queue_t& q = globals[p];
    if (!q)
        q = std::make_shared<Queue>("global-" + std::to_string(p), Queue::Kind::Concurrent);
    return queue(q);
}

queue queue::main()
{
    // Created on the first call, with a serial worker of its own, and kept for the life of the
    // process by the static.
    static const queue_t mainQueue = std::make_shared<Queue>("main", Queue::Kind::Serial);
    return queue(mainQueue);
}

queue queue::external(const std::string& label) { return queue(std::make_shared<Queue>(label, Queue::Kind::External)); }

void queue::async(std::function<void()> fn) const { dispatch::async(m_handle, std::move(fn)); }
void queue::sync(const std::function<void()>& fn) const { dispatch::sync(m_handle, fn); }
void queue::apply(std::size_t n, const std::function<void(std::size_t)>& fn) const { dispatch::apply(n, m_handle, fn); }
void queue::suspend() const { m_handle->suspend(); }
void queue::resume() const { m_handle->resume(); }
std::string queue::label() const { return m_handle->label(); }
bool queue::isCurrent() const { return m_handle->isCurrent(); }
void queue::serveOnCurrentThread() const { m_handle->serveHere(); }

group::group() : m_handle(std::make_shared<detail::Group>()) { }
group::group(const group& other) = default;
group::group(group&& other) noexcept : m_handle(std::move(other.m_handle)) { }
group::~group() = default;
void group::enter() const { m_handle->enter(); }
void group::leave() const { m_handle->leave(); }
long group::wait(time_t timeout) const { return m_handle->wait(timeout); }
void group::notify(const queue& q, std::function<void()> fn) const
{
    group_notify(m_handle, q.handle(), std::move(fn));
}
void group::async(const queue& q, std::function<void()> fn) const { group_async(m_handle, q.handle(), std::move(fn)); }

semaphore::semaphore() : semaphore(0) { }
semaphore::semaphore(int value) : m_handle(std::make_shared<detail::Semaphore>(value)) { }
semaphore::semaphore(const semaphore& other) = default;
semaphore::semaphore(semaphore&& other) noexcept : m_handle(std::move(other.m_handle)) { }
semaphore::~semaphore() = default;
long semaphore::signal() const { return m_handle->signal(); }
long semaphore::wait(time_t timeout) const { return m_handle->wait(timeout); }

void async(const queue_t& q, std::function<void()> fn)
{
    q->push([fn = std::move(fn)] {
        // Checked on the worker, where an empty callable throws and runReporting prints it,
        // whereas sync throws to its caller.
        checkCallable(fn);
        fn();
    });
}

void sync(const queue_t& q, const std::function<void()>& fn)
{
    checkCallable(fn);
    q->sync(fn);
}

void after(time_t when, const queue_t& q, std::function<void()> fn)
{
    // Wrapped in the same way as async; the timer thread pushes it to q once the deadline passes.
    detail::Timer::instance().add(when, q, [fn = std::move(fn)] {
        checkCallable(fn);
        fn();
    });
}

void apply(std::size_t n, const queue_t& q, const std::function<void(std::size_t)>& fn)
{
    // Serial and external queues run all n calls in order, as one sync block on their worker.
    if (!q->concurrent()) {
        q->sync([&] {
            for (std::size_t i = 0; i < n; ++i)
                fn(i);
        });
        return;
    }
    auto g = std::make_shared<detail::Group>();
    for (std::size_t i = 0; i < n; ++i) {
        g->enter();
        // fn is captured by reference; g->wait below keeps it alive until every index has run, in
        // any order.
        q->push([&fn, g, i] {
            fn(i);
            g->leave();
        });
    }
    g->wait(TIME_FOREVER);
}

void group_async(const group_t& g, const queue_t& q, std::function<void()> fn)
{
    g->enter();
    q->push([g, fn = std::move(fn)] {
        // The destructor calls leave even when fn is empty or throws, so the group's count still
        // drops.
        struct Leave {
            const group_t& g;
            ~Leave() { g->leave(); }
        } leave{g};
        checkCallable(fn);
        fn();
    });
}

void group_notify(const group_t& g, const queue_t& q, std::function<void()> fn)
{
    g->notify(q, [fn = std::move(fn)] {
        checkCallable(fn);
        fn();
    });
}

long group_wait(const group_t& g, time_t timeout) { return g->wait(timeout); }

// Follows std::call_once: fn runs once per token, and an exception leaves the token unset so that
// a later call tries again.
void once(once_t& token, const std::function<void()>& fn) { std::call_once(token, fn); }

} // namespace dispatch
