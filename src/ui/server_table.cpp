// servers.json: parsing, the fixed row names and shared addresses, the URLs built from a row.
#include "ui/server_table.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

#include "base/app_paths.h"
#include "base/log_inner/logger_inner.h"

namespace ptt {
namespace {

// The file is a handful of rows; anything much larger is not ours.
constexpr qint64 kMaxFileBytes = 256 * 1024;
// The address of every built-in row and of both built-in update hosts.
const char* const kLoopback = "127.0.0.1";

// Each part of the file must list rows with exactly these names, in this order; the combo box
// shows them in the same order.
const char* const kDefaultNames[] = {"US",      "China",   "China2",
                                     "Singapore", "Germany", "Papua New Guinea"};
const char* const kMultiGroupNames[] = {"ustest", "Singapore"};
const char* const kDebugNames[] = {"local test", "server test"};

// A row that has no address of its own: it uses the one of `source` in the default edition.
struct SharedAddress {
  const char* row;
  const char* source;
};
// "Papua New Guinea" takes the address of "Singapore", and "ustest" of the multi-group edition
// takes that of "US"; both sources are looked up in the default edition.
const SharedAddress kShared[] = {{"Papua New Guinea", "Singapore"}, {"ustest", "US"}};

const SharedAddress* shared_address_of(const QString& name) {
  for (const SharedAddress& s : kShared) {
    if (name == QLatin1String(s.row)) return &s;
  }
  return nullptr;
}

template <size_t N>
QVector<ServerRow> loopback_rows(const char* const (&names)[N]) {
  QVector<ServerRow> rows;
  // Console and list URLs stay empty, so the URL helpers below build them from the loopback
  // address.
  for (const char* name : names) rows.push_back({QString::fromUtf8(name), QString::fromLatin1(kLoopback), {}, {}});
  return rows;
}

// An IPv4 text or a host name: it goes into URLs, so nothing else may pass.
bool is_host_text(const QString& text) {
  if (text.isEmpty() || text.size() > 253 || text.startsWith(QLatin1Char('-'))) return false;
  for (const QChar c : text) {
    const ushort u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    u == '.' || u == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_http_url(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

bool only_keys(const QJsonObject& object, std::initializer_list<const char*> allowed, const QString& where,
               QString* error) {
  // Stops at the first unknown key, with a message naming its place, e.g. "default row 2: unknown
  // key \"port\"".
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : allowed) known = known || it.key() == QLatin1String(key);
    if (!known) {
      *error = where + QStringLiteral(": unknown key \"") + it.key() + QLatin1Char('"');
      return false;
    }
  }
  return true;
}

// An optional text value; a present value of another kind is an error.
bool optional_text(const QJsonObject& object, const char* key, const QString& where, QString* out,
                   QString* error) {
  const QJsonValue value = object.value(QLatin1String(key));
  // An absent key leaves *out untouched; a JSON null or a number counts as present and is
  // rejected.
  if (value.isUndefined()) return true;
  if (!value.isString()) {
    *error = where + QStringLiteral(": \"") + QLatin1String(key) + QStringLiteral("\" is not text");
    return false;
  }
  *out = value.toString();
  return true;
}

bool optional_url(const QJsonObject& object, const char* key, const QString& where, QString* out,
                  QString* error) {
  if (!optional_text(object, key, where, out, error)) return false;
  // An empty text passes, so an empty URL has the same effect as a missing one.
  if (!out->isEmpty() && !is_http_url(*out)) {
    *error = where + QStringLiteral(": \"") + QLatin1String(key) + QStringLiteral("\" is not an http(s) URL");
    return false;
  }
  return true;
}

template <size_t N>
bool parse_rows(const QJsonValue& value, const char* const (&names)[N], const QString& where,
                QVector<ServerRow>* rows, QString* error) {
  // Exactly N rows are required: with six default names, five or seven rows are both rejected.
  if (!value.isArray() || value.toArray().size() != static_cast<int>(N)) {
    *error = where + QStringLiteral(": \"rows\" must list ") + QString::number(N) + QStringLiteral(" rows");
    return false;
  }
  const QJsonArray array = value.toArray();
  for (size_t i = 0; i < N; ++i) {
    const QString name = QString::fromUtf8(names[i]);
    const QString row_where = where + QStringLiteral(" row ") + QString::number(i);
    if (!array.at(static_cast<int>(i)).isObject()) {
      *error = row_where + QStringLiteral(": not an object");
      return false;
    }
    const QJsonObject object = array.at(static_cast<int>(i)).toObject();
    if (!only_keys(object, {"name", "address", "console_url", "list_url"}, row_where, error)) return false;
    // A missing name reads as empty text, so it also fails this comparison.
    if (object.value(QLatin1String("name")).toString() != name) {
      *error = row_where + QStringLiteral(": the name must be \"") + name + QLatin1Char('"');
      return false;
    }
    ServerRow row;
    row.name = name;
    if (!optional_text(object, "address", row_where, &row.address, error) ||
        !optional_url(object, "console_url", row_where, &row.console_url, error) ||
        !optional_url(object, "list_url", row_where, &row.list_url, error)) {
      return false;
    }
    const bool may_share = shared_address_of(name) != nullptr;
    // Only a shared row may leave its address empty, because apply_shared_addresses fills it
    // later. "Papua New Guinea" without an address passes here; "US" without one fails.
    if (!(row.address.isEmpty() && may_share) && !is_host_text(row.address)) {
      *error = row_where + QStringLiteral(": \"address\" must be an IPv4 address or host name");
      return false;
    }
    rows->push_back(row);
  }
  return true;
}

template <size_t N>
bool parse_edition(const QJsonObject& root, const char* key, const char* const (&names)[N],
                   EditionServers* edition, QString* error) {
  const QString where = QLatin1String(key);
  const QJsonValue value = root.value(where);
  if (!value.isObject()) {
    *error = QStringLiteral("\"") + where + QStringLiteral("\" is missing or not an object");
    return false;
  }
  const QJsonObject object = value.toObject();
  if (!only_keys(object, {"update_host", "update_url", "rows"}, where, error)) return false;
  if (!optional_text(object, "update_host", where, &edition->update_host, error) ||
      !optional_url(object, "update_url", where, &edition->update_url, error)) {
    return false;
  }
  // A full update_url makes update_host optional; without a URL, the host is needed to build the
  // default one.
  if (edition->update_url.isEmpty() && !is_host_text(edition->update_host)) {
    *error = where + QStringLiteral(": \"update_host\" must be an IPv4 address or host name");
    return false;
  }
  return parse_rows(object.value(QLatin1String("rows")), names, where, &edition->rows, error);
}

ServerRow* find_row(QVector<ServerRow>& rows, const char* name) {
  for (ServerRow& row : rows) {
    if (row.name == QLatin1String(name)) return &row;
  }
  return nullptr;
}

// Fills in the shared addresses (and address-list URLs: the same server) or rejects a row that
// names a different address than the one it shares.
bool apply_shared_addresses(ServerTable* table, QString* error) {
  // This runs as a pass after parsing, because "ustest" in the multi-group edition draws from "US"
  // in the default one.
  for (const SharedAddress& s : kShared) {
    const ServerRow* source = find_row(table->default_edition.rows, s.source);
    for (QVector<ServerRow>* rows : {&table->default_edition.rows, &table->multi_group.rows}) {
      ServerRow* row = find_row(*rows, s.row);
      if (row == nullptr || source == nullptr) continue;
      // A row that repeats the source's address exactly is accepted unchanged.
      if (row->address.isEmpty()) {
        row->address = source->address;
        // The list URL is copied from the source only when the row names none of its own.
        if (row->list_url.isEmpty()) row->list_url = source->list_url;
      } else if (row->address != source->address) {
        *error = QStringLiteral("\"") + QLatin1String(s.row) + QStringLiteral("\" must use the address of \"") +
                 QLatin1String(s.source) + QLatin1Char('"');
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The fallback when servers.json cannot be used: every row and both update hosts on the loopback
// address.
ServerTable ServerTable::built_in() {
  ServerTable table;
  table.default_edition.rows = loopback_rows(kDefaultNames);
  table.default_edition.update_host = QString::fromLatin1(kLoopback);
  table.multi_group.rows = loopback_rows(kMultiGroupNames);
  // The multi-group rows have a dispatch host of their own: an http URL without port or path.
  for (ServerRow& row : table.multi_group.rows) row.console_url = QStringLiteral("http://127.0.0.1");
  table.multi_group.update_host = QString::fromLatin1(kLoopback);
  table.debug_rows = loopback_rows(kDebugNames);
  return table;
}

QString ServerTable::file_path() {
  return QString::fromStdString(app_paths().config_file(kFileName));
}

bool ServerTable::parse(const QByteArray& text, ServerTable* out, QString* error) {
  QJsonParseError parse_error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    *error = QStringLiteral("not JSON (") + parse_error.errorString() + QStringLiteral(" at offset ") +
             QString::number(parse_error.offset) + QLatin1Char(')');
    return false;
  }
  if (!doc.isObject()) {
    *error = QStringLiteral("not a JSON object");
    return false;
  }
  const QJsonObject root = doc.object();
  if (!only_keys(root, {"default", "multi_group", "debug_rows"}, QStringLiteral("top level"), error)) {
    return false;
  }
  // The table is built locally and copied to *out only after every step succeeds, so on any error
  // *out keeps its former contents.
  ServerTable table;
  if (!parse_edition(root, "default", kDefaultNames, &table.default_edition, error) ||
      !parse_edition(root, "multi_group", kMultiGroupNames, &table.multi_group, error) ||
      !parse_rows(root.value(QLatin1String("debug_rows")), kDebugNames, QStringLiteral("debug_rows"),
                  &table.debug_rows, error) ||
      !apply_shared_addresses(&table, error)) {
    return false;
  }
  *out = table;
  return true;
}

ServerTable ServerTable::load(const QString& path) {
  QFile file(path);
  QString error;
  ServerTable table;
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot open it (") + file.errorString() + QLatin1Char(')');
  } else if (file.size() > kMaxFileBytes) {
    error = QStringLiteral("it is larger than ") + QString::number(kMaxFileBytes) + QStringLiteral(" bytes");
  } else if (parse(file.readAll(), &table, &error)) {
    return table;
  }
  LOG_ERROR << "ServerTable: " << path.toStdString() << ": " << error.toStdString()
            << "; using the built-in servers on 127.0.0.1";
  // Every failure, whether open, size or parse, ends here with one logged line naming the reason.
  return built_in();
}

QVector<ServerRow> ServerTable::rows(bool multi_group_edition, bool debug) const {
  QVector<ServerRow> all = edition(multi_group_edition).rows;
  // Debug rows come after the edition's rows, so each edition row has the same combo box index
  // with or without debug.
  if (debug) all += debug_rows;
  return all;
}

QString address_list_url(const ServerRow& row) {
  if (!row.list_url.isEmpty()) return row.list_url;
  return QStringLiteral("http://") + row.address + QStringLiteral("/phpapi/cGetserverIp.php");
}

QString console_url(const ServerRow& row) {
  if (!row.console_url.isEmpty()) return row.console_url;
  return QStringLiteral("http://") + row.address + QStringLiteral(":9995/home/login/index");
}

QString update_check_url(const EditionServers& edition, const QString& version_code,
                         const QString& platform) {
  QString base = edition.update_url;
  if (base.isEmpty()) base = QStringLiteral("http://") + edition.update_host + QStringLiteral(":8088/api/getAppUpdate");
  const QChar joint = base.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
  return base + joint + QStringLiteral("appType=1&versionCode=%1&platformName=%2").arg(version_code, platform);
}

}  // namespace ptt
