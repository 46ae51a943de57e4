// The execution layer: serial and concurrent queues, the process main queue, timers, groups,
// semaphores and once-tokens, built on the standard library.
//
// Rules a maintainer must not break:
//  - blocks of one serial queue never overlap and run in submission order on that queue's own
//    worker thread; `sync` on a serial queue runs the block on that thread too (the database
//    connection is tied to it);
//  - the main queue is served by a thread of its own for the whole life of the process (the GUI
//    event loop owns the process main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dispatch {

// Absolute deadlines in nanoseconds of the monotonic clock; NOW and FOREVER as in the C API.
using time_t = std::uint64_t;
inline constexpr time_t TIME_NOW = 0;
inline constexpr time_t TIME_FOREVER = ~0ull;
// `when` (TIME_NOW or a deadline) plus `delta` nanoseconds.
time_t time(time_t when, std::int64_t delta);
inline constexpr std::int64_t NSEC_PER_MSEC = 1000000;
inline constexpr std::int64_t NSEC_PER_SEC = 1000000000;

enum QueueType { Serial = 0, Concurrent = 1 };
enum QueuePriority { High = 0, Default = 1, Low = 2, Background = 3 };

namespace detail {
class Queue;
class Group;
class Semaphore;
} // namespace detail

using queue_t = std::shared_ptr<detail::Queue>;
using group_t = std::shared_ptr<detail::Group>;
using semaphore_t = std::shared_ptr<detail::Semaphore>;
using once_t = std::once_flag;

class queue {
public:
    // Throws std::out_of_range("_Map_base::at") for a type outside 0 and 1.
    explicit queue(const std::string& label, QueueType type = Serial);
    queue(const queue& other);
    queue(queue&& other) noexcept;
    queue& operator=(const queue&) = delete;
    queue& operator=(queue&&) = delete;
    virtual ~queue();

    // The global concurrent queue of a priority (0..3 map to 2, 0, -2, -32768); throws
    // std::out_of_range("_Map_base::at") for any other value.
    static queue global(QueuePriority priority);
    static queue main();

    void async(std::function<void()> fn) const;
    void sync(const std::function<void()>& fn) const;
    void apply(std::size_t n, const std::function<void(std::size_t)>& fn) const;
    void suspend() const;
    void resume() const;
    std::string label() const;

    // Makes the calling thread the worker of a serial queue created with `external` and serves
    // it for ever. Used by the entry function to run queue "qt" on the process main thread.
    [[noreturn]] void serveOnCurrentThread() const;
    static queue external(const std::string& label);

    // True when the calling thread is this queue's worker (serial queues only).
    bool isCurrent() const;

    const queue_t& handle() const { return m_handle; }

private:
    explicit queue(queue_t handle);
    queue_t m_handle;
};

class group {
public:
    group();
    group(const group& other);
    group(group&& other) noexcept;
    group& operator=(const group&) = delete;
    group& operator=(group&&) = delete;
    virtual ~group();

    void enter() const;
    void leave() const;
    // 0 when the group emptied before the deadline, non-zero on time-out.
    long wait(time_t timeout) const;
    void notify(const queue& q, std::function<void()> fn) const;
    void async(const queue& q, std::function<void()> fn) const;
    const group_t& handle() const { return m_handle; }

private:
    group_t m_handle;
};

class semaphore {
public:
    semaphore();
    explicit semaphore(int value);
    semaphore(const semaphore& other);
    semaphore(semaphore&& other) noexcept;
    semaphore& operator=(const semaphore&) = delete;
    semaphore& operator=(semaphore&&) = delete;
    virtual ~semaphore();

    // Returns non-zero when a waiter was woken.
    long signal() const;
    // 0 on success, non-zero on time-out.
    long wait(time_t timeout) const;

private:
    semaphore_t m_handle;
};

// Forms over raw handles.
void async(const queue_t& q, std::function<void()> fn);
void sync(const queue_t& q, const std::function<void()>& fn);
void after(time_t when, const queue_t& q, std::function<void()> fn);
void apply(std::size_t n, const queue_t& q, const std::function<void(std::size_t)>& fn);
void group_async(const group_t& g, const queue_t& q, std::function<void()> fn);
void group_notify(const group_t& g, const queue_t& q, std::function<void()> fn);
long group_wait(const group_t& g, time_t timeout);
void once(once_t& token, const std::function<void()>& fn);

} // namespace dispatch
