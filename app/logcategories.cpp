/*
 * Defines one Qt logging category per subsystem, named nubo.<part>, so that each can be enabled on
 * its own.
 */
#include "app/logcategories.h"

Q_LOGGING_CATEGORY(lcApp, "nubo.app")
Q_LOGGING_CATEGORY(lcFrame, "nubo.frame")
Q_LOGGING_CATEGORY(lcPlatform, "nubo.platform")
Q_LOGGING_CATEGORY(lcConfig, "nubo.config")
Q_LOGGING_CATEGORY(lcStore, "nubo.store")
Q_LOGGING_CATEGORY(lcCapture, "nubo.capture")
Q_LOGGING_CATEGORY(lcCrypto, "nubo.crypto")
Q_LOGGING_CATEGORY(lcNet, "nubo.net")
Q_LOGGING_CATEGORY(lcNotify, "nubo.notify")
Q_LOGGING_CATEGORY(lcPlugins, "nubo.plugins")
Q_LOGGING_CATEGORY(lcUi, "nubo.ui")
