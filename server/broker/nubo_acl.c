/* nubo_acl: mosquitto plug-in that keeps the accounts of nubo-server apart on the broker.
 *
 * A device connects with its device token as client id and may subscribe to (and receive)
 * exactly one topic: "user_id_<uid>" of the account that device last signed in to over HTTPS.
 * nubo-server records that mapping in its database (view broker_devices: device_token ->
 * account_id, with an expiry); this plug-in reads it, read-only, from the same database, SQLite
 * or PostgreSQL, so it holds for any number of server processes. Every publish is denied except those of the
 * server's own broker user.
 *
 * Options (mosquitto.conf, after `plugin <path>/nubo_mqtt_acl.so`):
 *   plugin_opt_sqlite   /path/to/nubo.db            (or)
 *   plugin_opt_postgres "host=... port=... user=... dbname=..."
 *   plugin_opt_server_user nubo-server
 *   plugin_opt_cache_seconds 2
 *
 * Rules: the client id is only ever a bound statement parameter; mosquitto calls plug-ins from
 * its single main thread, so the small cache below needs no lock.
 */
#include <libpq-fe.h>
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CACHE_SLOTS 4096
#define CLIENT_ID_MAX 64

struct cache_entry {
    char client_id[CLIENT_ID_MAX + 1];
    long long uid; /* 0: no account */
    time_t fetched;
};

struct nubo_acl {
    mosquitto_plugin_id_t* id;
    char* sqlite_path;
    char* pg_conninfo;
    char* server_user;
    int cache_seconds;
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

static long long lookup_sqlite(struct nubo_acl* acl, const char* client_id, long long now)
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
    if (sqlite3_prepare_v2(acl->sqlite,
            "SELECT account_id FROM broker_devices WHERE device_token = ?1 AND expires_at > ?2 "
            "ORDER BY created_at DESC LIMIT 1",
            -1, &st, NULL)
        != SQLITE_OK) {
        mosquitto_log_printf(MOSQ_LOG_WARNING, "nubo_acl: %s", sqlite3_errmsg(acl->sqlite));
        return -1;
    }
    sqlite3_bind_text(st, 1, client_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, now);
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

static long long lookup_pg(struct nubo_acl* acl, const char* client_id, long long now)
{
    char now_text[32];
    const char* params[2];
    PGresult* res;
    long long uid = 0;
    int attempt;
    snprintf(now_text, sizeof now_text, "%lld", now);
    params[0] = client_id;
    params[1] = now_text;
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
            "SELECT account_id FROM broker_devices WHERE device_token = $1 AND expires_at > $2::bigint "
            "ORDER BY created_at DESC LIMIT 1",
            2, NULL, params, NULL, NULL, 0);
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

/* The account a client id is signed in to; 0 for none, -1 when the database cannot answer. */
static long long account_of(struct nubo_acl* acl, const char* client_id)
{
    time_t now = time(NULL);
    struct cache_entry* e;
    long long uid;
    if (!client_id || strlen(client_id) > CLIENT_ID_MAX || !*client_id)
        return 0;
    e = &acl->cache[hash_str(client_id) % CACHE_SLOTS];
    if (e->fetched && strcmp(e->client_id, client_id) == 0 && now - e->fetched < acl->cache_seconds)
        return e->uid;
    uid = acl->pg_conninfo ? lookup_pg(acl, client_id, (long long)now) : lookup_sqlite(acl, client_id, (long long)now);
    if (uid < 0)
        return 0; /* fail closed */
    strcpy(e->client_id, client_id);
    e->uid = uid;
    e->fetched = now;
    return uid;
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
        uid = account_of(acl, client_id);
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
    *userdata = acl;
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
