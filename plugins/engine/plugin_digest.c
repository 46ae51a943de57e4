/* The digest that names an installed plug-in's folder: MD5 of the bundle id, in lower-case hex,
 * computed by OpenSSL (MD5 here is a name, not a security measure). */
#include "plugins/engine/plugin_engine.h"

#include <openssl/evp.h>
#include <stdio.h>

void plugin_md5_hex(const void* data, size_t size, char out[33])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    out[0] = '\0';
    if (!EVP_Digest(data, size, digest, &length, EVP_md5(), NULL) || length != 16)
        return;
    for (unsigned int i = 0; i < length; ++i)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
