// The service's endpoints: every path the client calls below the base URL ("service_url"),
// with the methods it uses on it. Request classes take their path from here.
//
// Rule: paths end in "/" and are relative (never start with "/"); a new request adds its row
// here first, so the table stays the one list of what the client asks of the service.
#pragma once

#include <array>
#include <string_view>

namespace net::endpoint {

inline constexpr char kInit[] = "init/";
inline constexpr char kLogin[] = "login_v2/";
inline constexpr char kRegister[] = "register/";
inline constexpr char kForgetPassword[] = "forget_pwd/";
inline constexpr char kClearHistory[] = "clear_history/";
inline constexpr char kCheckVersion[] = "check_version/";
inline constexpr char kPush[] = "push/";
inline constexpr char kPull[] = "pull/";
inline constexpr char kKey[] = "key/";
inline constexpr char kRevertKey[] = "revert_key/";
inline constexpr char kPublicKey[] = "public_key/";
inline constexpr char kUploadToken[] = "get_upload_token/";
inline constexpr char kDownloadFile[] = "download_file/";
inline constexpr char kGetFavourite[] = "get_favourite/";
inline constexpr char kSetFavourite[] = "set_favourite/";

struct Endpoint {
    std::string_view path;
    std::string_view methods; // space-separated
    bool userToken; // the request carries "user_token"
};

inline constexpr std::array<Endpoint, 15> kAll{{
    {kInit, "GET", true}, // the token only while signed in
    {kLogin, "POST", false},
    {kRegister, "GET", false},
    {kForgetPassword, "GET", false},
    {kClearHistory, "GET", true},
    {kCheckVersion, "GET", false},
    {kPush, "POST PUT DELETE GET", true},
    {kPull, "GET", true},
    {kKey, "GET PUT POST", true},
    {kRevertKey, "POST", true},
    {kPublicKey, "GET", false},
    {kUploadToken, "GET", true},
    {kDownloadFile, "GET", true},
    {kGetFavourite, "POST", true},
    {kSetFavourite, "POST", true},
}};

} // namespace net::endpoint
