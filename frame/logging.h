// The process log: every info-and-above message of every thread appended to
// <data directory>/log.txt as "yyyy-MM-dd hh:mm:ss ddd <text>\r\n". Debug messages are dropped.
//
// One process-wide lock is held for the whole handling of a message (format, open, write,
// flush, close), so lines from different threads never mix.
#pragma once

#include <QString>
#include <QtGlobal>

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
