// The small static page set: served on the developer port and beside the API.
#include "server/apicontext.h"

namespace server {

// Registers four GET pages whose fixed Chinese text is wrapped by page(); no handler reads the
// request.
void installPageRoutes(http::Router& router)
{
    // The home page links to the encryption help page.
    router.get("/", [](const http::Request&, http::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("Nubo"),
                QStringLiteral("<p>这是一个自托管的 Nubo 同步服务器 (nubo-server)。</p>"
                               "<p><a href=\"/help/e2ee.html\">端对端加密说明</a></p>")));
    });
    // This page tells users that content is encrypted before it leaves the device, that the server
    // keeps only the PIN-encrypted key, and that a forgotten PIN means resetting the encrypted
    // profile, which clears all encrypted content.
    router.get("/help/e2ee.html", [](const http::Request&, http::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("端对端加密"),
                QStringLiteral("<p>所有同步内容在离开设备前用内容密钥加密；服务器只保存用 PIN 加密的密钥，"
                               "无法读取您的内容。</p><p>忘记 PIN 时只能销毁并重置加密档案，"
                               "这会清空服务器上的所有加密内容，包括收藏。</p>")));
    });
    router.get("/nubohub/developer.html", [](const http::Request&, http::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("Nubo 开发者"),
                QStringLiteral("<p>插件包 (*.cpk) 包含 info.lua 与 main.lua；"
                               "请参阅 nubo-desk 的 README。</p>")));
    });
    router.get("/download/", [](const http::Request&, http::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("下载"), QStringLiteral("<p>请从您的管理员处获取 nubo-desk 的最新版本。</p>")));
    });
}

} // namespace server
