/*
 * Both slots have empty bodies, so calls to them change nothing.
 */
#include "notify/messagehandlemanager.h"

void MessageHandleManager::slotHandleMesage(QByteArray) { }

void MessageHandleManager::requestFinish(CBaseRequest*, QVariant) { }
