// QMainQueue hands work computed on another thread to the GUI thread.
//
// It must be created on the GUI thread (during start-up) so that its slot runs there: an emit
// from the GUI thread runs the callable at once, an emit from any other thread queues it.
#pragma once

#include <QObject>
#include <functional>

class QMainQueue : public QObject {
    Q_OBJECT
public:
    QMainQueue();

signals:
    void runInMain(const std::function<void()>& fn);

public slots:
    void runInMainSlot(const std::function<void()>& fn);
};

void runInMainThread(const std::function<void()>& fn);
