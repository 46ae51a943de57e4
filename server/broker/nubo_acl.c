/* nubo_acl: mosquitto plug-in that keeps the accounts of nubo-server apart on the broker.
 *
 * A device connects with its device token as client id and may subscribe to (and receive)
 * exactly one topic: "user_id_<uid>" of the account that device last signed in to over HTTPS.
 * nubo-server records that mapping in its database (view broker_devices: device_token ->
 * account_id, with an expiry); this plug-in reads it, read-only, from the same database, SQLite
 * or PostgreSQL, so it holds for any number of server processes. Every publish is denied except those of the
 * server's own broker user.
 *
 * Devices prove a sign-in: a device that connects with its device token as user name and the
 * broker password issued with its sign-in ("mqtt_password") is checked against the digest in
 * broker_devices and may read only the topic of the account that sign-in belongs to, whoever
 * signs in later with the same device token. Devices on the shared password (user "pubclient",
 * checked by mosquitto's password file) keep the older rule — the account the device token last
 * signed in to — unless plugin_opt_shared_devices is "deny".
 *
 * Options (mosquitto.conf, after `plugin <path>/nubo_mqtt_acl.so`):
 *   plugin_opt_sqlite   /path/to/nubo.db            (or)
 *   plugin_opt_postgres "host=... port=... user=... dbname=..."
 *   plugin_opt_server_user nubo-server
 *   plugin_opt_cache_seconds 2
 *   plugin_opt_shared_devices allow    (or deny)
 *
 * Rules: the client id is only ever a bound statement parameter; mosquitto calls plug-ins from
 * its single main thread, so the small cache below needs no lock.
 */
#include <libpq-fe.h>
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CACHE_SLOTS 4096
#define CLIENT_ID_MAX 64

struct cache_entry {
    char client_id[CLIENT_ID_MAX + 1];
    char digest[65]; /* "" for the shared-password rule */
    long long uid; /* 0: no account */
    time_t fetched;
};

/* A connection that proved a sign-in: its client id and the digest of the password it gave. */
struct verified {
    char client_id[CLIENT_ID_MAX + 1];
    char digest[65];
    struct verified* next;
};

struct nubo_acl {
    mosquitto_plugin_id_t* id;
    char* sqlite_path;
    char* pg_conninfo;
    char* server_user;
    int cache_seconds;
    int deny_shared;
    struct verified* verified;
    sqlite3* sqlite;
    PGconn* pg;
    struct cache_entry cache[CACHE_SLOTS];
};

static unsigned hash_str(const char* s)
{
    unsigned h = 2166136261u;
    while (*s) {
        h ^= (unsigned char)*s++;
        h *= 16777619u;
    }
    return h;
}

static const char* kSharedSql = "SELECT account_id FROM broker_devices WHERE device_token = ?1 AND expires_at > ?2 "
                                "ORDER BY created_at DESC LIMIT 1";
static const char* kVerifiedSql = "SELECT account_id FROM broker_devices WHERE device_token = ?1 AND expires_at > ?2 "
                                  "AND broker_digest = ?3 ORDER BY created_at DESC LIMIT 1";

static long long lookup_sqlite(struct nubo_acl* acl, const char* client_id, const char* digest, long long now)
{
    sqlite3_stmt* st = NULL;
    long long uid = 0;
    if (!acl->sqlite) {
        /* Read-only: the broker never needs to change the server's data. */
        if (sqlite3_open_v2(acl->sqlite_path, &acl->sqlite, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
            mosquitto_log_printf(MOSQ_LOG_WARNING, "nubo_acl: cannot open %s", acl->sqlite_path);
            sqlite3_close(acl->sqlite);
            acl->sqlite = NULL;
            return -1;
        }
        sqlite3_busy_timeout(acl->sqlite, 2000);
    }
    if (sqlite3_prepare_v2(acl->sqlite, *digest ? kVerifiedSql : kSharedSql, -1, &st, NULL) != SQLITE_OK) {
        mosquitto_log_printf(MOSQ_LOG_WARNING, "nubo_acl: %s", sqlite3_errmsg(acl->sqlite));
        return -1;
    }
    sqlite3_bind_text(st, 1, client_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, now);
    if (*digest)
        sqlite3_bind_text(st, 3, digest, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        uid = sqlite3_column_int64(st, 0);
    else if (rc != SQLITE_DONE)
        uid = -1;
    sqlite3_finalize(st);
    return uid;
}

/* Every transaction of the plug-in's session is read-only, whatever role the conninfo names;
 * a dedicated role with SELECT on broker_devices alone is the stronger setting (README). */
static int set_read_only(PGconn* pg)
{
    PGresult* res = PQexec(pg, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    int ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok)
        mosquitto_log_printf(MOSQ_LOG_WARNING, "nubo_acl: %s", PQerrorMessage(pg));
    PQclear(res);
    return ok;
}

static long long lookup_pg(struct nubo_acl* acl, const char* client_id, const char* digest, long long now)
{
    char now_text[32];
    const char* params[3];
    PGresult* res;
    long long uid = 0;
    int attempt;
    snprintf(now_text, sizeof now_text, "%lld", now);
    params[0] = client_id;
    params[1] = now_text;
    params[2] = digest;
    for (attempt = 0; attempt < 2; ++attempt) {
        if (!acl->pg)
            acl->pg = PQconnectdb(acl->pg_conninfo);
        if (PQstatus(acl->pg) != CONNECTION_OK) {
            PQreset(acl->pg);
            if (PQstatus(acl->pg) != CONNECTION_OK)
                continue;
        }
        if (!set_read_only(acl->pg))
            continue;
        res = PQexecParams(acl->pg,
            *digest ? "SELECT account_id FROM broker_devices WHERE device_token = $1 AND expires_at > $2::bigint "
                      "AND broker_digest = $3 ORDER BY created_at DESC LIMIT 1"
                    : "SELECT account_id FROM broker_devices WHERE device_token = $1 AND expires_at > $2::bigint "
                      "ORDER BY created_at DESC LIMIT 1",
            *digest ? 3 : 2, NULL, params, NULL, NULL, 0);
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            if (PQntuples(res) > 0)
                uid = atoll(PQgetvalue(res, 0, 0));
            PQclear(res);
            return uid;
        }
        mosquitto_log_printf(MOSQ_LOG_WARNING, "nubo_acl: %s", PQerrorMessage(acl->pg));
        PQclear(res);
        PQreset(acl->pg);
    }
    return -1;
}

/* The account a client id is signed in to (with `digest`: by the sign-in that issued that
 * broker password); 0 for none or when the database cannot answer. */
static long long account_of(struct nubo_acl* acl, const char* client_id, const char* digest)
{
    time_t now = time(NULL);
    struct cache_entry* e;
    long long uid;
    if (!client_id || strlen(client_id) > CLIENT_ID_MAX || !*client_id)
        return 0;
    e = &acl->cache[hash_str(client_id) % CACHE_SLOTS];
    if (e->fetched && strcmp(e->client_id, client_id) == 0 && strcmp(e->digest, digest) == 0
        && now - e->fetched < acl->cache_seconds)
        return e->uid;
    uid = acl->pg_conninfo ? lookup_pg(acl, client_id, digest, (long long)now)
                           : lookup_sqlite(acl, client_id, digest, (long long)now);
    if (uid < 0)
        return 0; /* fail closed */
    strcpy(e->client_id, client_id);
    strcpy(e->digest, digest);
    e->uid = uid;
    e->fetched = now;
    return uid;
}

static int is_device_token(const char* s)
{
    int n = 0;
    for (; *s; ++s, ++n)
        if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f') || (*s >= 'A' && *s <= 'F')))
            return 0;
    return n == 32;
}

/* The same digest nubo-server stores: BLAKE2b-256 of the password, lower-case hex. */
static void password_digest(const char* password, char out[65])
{
    unsigned char d[32];
    crypto_generichash(d, sizeof d, (const unsigned char*)password, strlen(password), NULL, 0);
    sodium_bin2hex(out, 65, d, sizeof d);
}

static struct verified* find_verified(struct nubo_acl* acl, const char* client_id)
{
    struct verified* v;
    for (v = acl->verified; v; v = v->next)
        if (strcmp(v->client_id, client_id) == 0)
            return v;
    return NULL;
}

static void forget_verified(struct nubo_acl* acl, const char* client_id)
{
    struct verified** p = &acl->verified;
    while (*p) {
        if (strcmp((*p)->client_id, client_id) == 0) {
            struct verified* gone = *p;
            *p = gone->next;
            sodium_memzero(gone, sizeof *gone);
            free(gone);
            return;
        }
        p = &(*p)->next;
    }
}

/* A device that names itself as user proves its sign-in with its own broker password; every
 * other user name is left to mosquitto's password file. */
static int on_basic_auth(int event, void* event_data, void* userdata)
{
    struct nubo_acl* acl = userdata;
    struct mosquitto_evt_basic_auth* ed = event_data;
    const char* client_id = mosquitto_client_id(ed->client);
    struct verified* v;
    char digest[65];
    (void)event;
    if (!ed->username || !is_device_token(ed->username))
        return MOSQ_ERR_PLUGIN_DEFER;
    if (!client_id || strcmp(client_id, ed->username) != 0 || !ed->password || !*ed->password)
        return MOSQ_ERR_AUTH;
    password_digest(ed->password, digest);
    if (account_of(acl, client_id, digest) <= 0)
        return MOSQ_ERR_AUTH;
    forget_verified(acl, client_id);
    v = calloc(1, sizeof *v);
    if (!v)
        return MOSQ_ERR_NOMEM;
    strcpy(v->client_id, client_id);
    strcpy(v->digest, digest);
    v->next = acl->verified;
    acl->verified = v;
    return MOSQ_ERR_SUCCESS;
}

static int on_disconnect(int event, void* event_data, void* userdata)
{
    struct mosquitto_evt_disconnect* ed = event_data;
    const char* client_id = mosquitto_client_id(ed->client);
    const char* user = mosquitto_client_username(ed->client);
    (void)event;
    /* Only a connection that proved its sign-in takes its proof along. */
    if (client_id && user && strcmp(client_id, user) == 0)
        forget_verified(userdata, client_id);
    return MOSQ_ERR_SUCCESS;
}

static int on_acl_check(int event, void* event_data, void* userdata)
{
    struct nubo_acl* acl = userdata;
    struct mosquitto_evt_acl_check* ed = event_data;
    const char* user = mosquitto_client_username(ed->client);
    const char* client_id = mosquitto_client_id(ed->client);
    char expected[48];
    long long uid;
    (void)event;

    if (user && acl->server_user && strcmp(user, acl->server_user) == 0) {
        /* `nubo-server check` subscribes here to learn that this plug-in guards the broker. */
        if (ed->access == MOSQ_ACL_SUBSCRIBE && ed->topic && strcmp(ed->topic, "nubo/acl-probe") == 0)
            return MOSQ_ERR_ACL_DENIED;
        return MOSQ_ERR_SUCCESS;
    }
    switch (ed->access) {
    case MOSQ_ACL_WRITE: return MOSQ_ERR_ACL_DENIED;
    case MOSQ_ACL_UNSUBSCRIBE: return MOSQ_ERR_SUCCESS;
    case MOSQ_ACL_SUBSCRIBE:
    case MOSQ_ACL_READ:
        if (client_id && user && strcmp(client_id, user) == 0) {
            struct verified* v = find_verified(acl, client_id);
            uid = v ? account_of(acl, client_id, v->digest) : 0;
        } else if (acl->deny_shared) {
            uid = 0;
        } else {
            uid = account_of(acl, client_id, "");
        }
        if (uid <= 0 || !ed->topic)
            return MOSQ_ERR_ACL_DENIED;
        snprintf(expected, sizeof expected, "user_id_%lld", uid);
        return strcmp(ed->topic, expected) == 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    default: return MOSQ_ERR_ACL_DENIED;
    }
}

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions)
{
    int i;
    for (i = 0; i < supported_version_count; ++i)
        if (supported_versions[i] == 5)
            return 5;
    return -1;
}

int mosquitto_plugin_init(
    mosquitto_plugin_id_t* identifier, void** userdata, struct mosquitto_opt* options, int option_count)
{
    int i;
    struct nubo_acl* acl = calloc(1, sizeof *acl);
    if (!acl)
        return MOSQ_ERR_NOMEM;
    acl->id = identifier;
    acl->cache_seconds = 2;
    for (i = 0; i < option_count; ++i) {
        if (strcmp(options[i].key, "sqlite") == 0)
            acl->sqlite_path = strdup(options[i].value);
        else if (strcmp(options[i].key, "postgres") == 0)
            acl->pg_conninfo = strdup(options[i].value);
        else if (strcmp(options[i].key, "server_user") == 0)
            acl->server_user = strdup(options[i].value);
        else if (strcmp(options[i].key, "cache_seconds") == 0)
            acl->cache_seconds = atoi(options[i].value);
        else if (strcmp(options[i].key, "shared_devices") == 0)
            acl->deny_shared = strcmp(options[i].value, "deny") == 0;
    }
    if ((!acl->sqlite_path && !acl->pg_conninfo) || !acl->server_user) {
        mosquitto_log_printf(MOSQ_LOG_ERR,
            "nubo_acl: plugin_opt_sqlite or plugin_opt_postgres, and "
            "plugin_opt_server_user, are required");
        free(acl->sqlite_path);
        free(acl->pg_conninfo);
        free(acl->server_user);
        free(acl);
        return MOSQ_ERR_INVAL;
    }
    if (sodium_init() < 0) {
        free(acl->sqlite_path);
        free(acl->pg_conninfo);
        free(acl->server_user);
        free(acl);
        return MOSQ_ERR_UNKNOWN;
    }
    *userdata = acl;
    if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, acl) != MOSQ_ERR_SUCCESS
        || mosquitto_callback_register(identifier, MOSQ_EVT_DISCONNECT, on_disconnect, NULL, acl) != MOSQ_ERR_SUCCESS)
        return MOSQ_ERR_UNKNOWN;
    return mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL, acl);
}

int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt* options, int option_count)
{
    struct nubo_acl* acl = userdata;
    (void)options;
    (void)option_count;
    if (!acl)
        return MOSQ_ERR_SUCCESS;
    mosquitto_callback_unregister(acl->id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL);
    mosquitto_callback_unregister(acl->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
    mosquitto_callback_unregister(acl->id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL);
    while (acl->verified)
        forget_verified(acl, acl->verified->client_id);
    if (acl->sqlite)
        sqlite3_close(acl->sqlite);
    if (acl->pg)
        PQfinish(acl->pg);
    free(acl->sqlite_path);
    free(acl->pg_conninfo);
    free(acl->server_user);
    free(acl);
    return MOSQ_ERR_SUCCESS;
}
