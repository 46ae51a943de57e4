/*
 * Sends a callable through a Qt signal to the shared QMainQueue, whose slot runs it on that
 * object's thread.
 */
#include "app/mainqueue.h"

#include "app/singleton.h"

Q_DECLARE_METATYPE(std::function<void()>)

QMainQueue::QMainQueue()
{
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    connect(this, &QMainQueue::runInMain, this, &QMainQueue::runInMainSlot, Qt::AutoConnection);
}

void QMainQueue::runInMainSlot(const std::function<void()>& fn)
{
    // An empty callable throws here, on the receiving thread.
    if (!fn)
        throw std::bad_function_call();
    fn();
}

void runInMainThread(const std::function<void()>& fn) { emit Singleton<QMainQueue>::shared()->runInMain(fn); }
