// The process log: every info-and-above message of every thread appended to
// <data directory>/log.txt as "yyyy-MM-dd hh:mm:ss ddd <text>\r\n". Debug messages are dropped.
//
// Two bounds keep the file small whatever a misbehaving peer makes the client say: the same text
// is written at most kRepeatsPerMinute times a minute (the rest counted, and the count written
// with its next occurrence after the minute), and a file over kRotateBytes becomes log.txt.1
// (replacing the previous one) before the next line.
//
// One process-wide lock is held for the whole handling of a message (format, open, write,
// flush, close), so lines from different threads never mix.
#pragma once

#include <QString>
#include <QtGlobal>

inline constexpr int kRepeatsPerMinute = 5;
inline constexpr qint64 kRotateBytes = 1024 * 1024;

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
