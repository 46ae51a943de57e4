// Mailer: sends the password-reset message, either through a sendmail-style command (the message
// on its standard input, the program run directly, never through a shell) or, when none is
// configured, as an .eml file in an owner-only outbox folder.
#pragma once

#include <QString>

namespace server {

class Mailer {
public:
    Mailer(const QString& command, const QString& from, const QString& outbox);
    // `to` must already be a checked address (no line breaks reach the headers).
    bool send(const QString& to, const QString& subject, const QString& body);

private:
    QString command_;
    QString from_;
    QString outbox_;
};

} // namespace server
