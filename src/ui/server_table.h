// The regional servers the selection window offers, per edition, and the update service: a
// deployment setting read from "servers.json" in the configuration folder (beside the executable
// for a copy run in place). The row names, their order and which rows share an address are
// fixed here; the file gives the addresses and URLs.
// A missing or broken file gives one error line and the built-in table, whose servers are all
// on this machine (127.0.0.1), so nothing leaves it unless a deployment says so.
// Thread: GUI thread (plain values; loaded once by the selection window).
#pragma once

#include <QString>
#include <QVector>

namespace ptt {

struct ServerRow {
  QString name;
  QString address;      // IPv4 text or host name of the server
  QString console_url;  // the web console page; empty: built from the address
  QString list_url;     // the signalling address list; empty: built from the address
};

struct EditionServers {
  QVector<ServerRow> rows;
  QString update_host;
  QString update_url;  // the update API without its query; empty: built from update_host
};

struct ServerTable {
  static constexpr const char* kFileName = "servers.json";

  EditionServers default_edition;
  EditionServers multi_group;
  QVector<ServerRow> debug_rows;  // appended in debug mode, in either edition

  // All rows on 127.0.0.1.
  static ServerTable built_in();
  // servers.json in the configuration folder (beside the executable for a copy run in place).
  static QString file_path();
  // Reads the file; on failure logs one error line saying why and returns built_in().
  static ServerTable load(const QString& path);
  // The same rules over a JSON text: false with the reason in `error`, `out` untouched.
  static bool parse(const QByteArray& text, ServerTable* out, QString* error);

  const EditionServers& edition(bool multi_group_edition) const {
    return multi_group_edition ? multi_group : default_edition;
  }
  // The combo box rows, in order: the edition's, then the debug rows in debug mode.
  QVector<ServerRow> rows(bool multi_group_edition, bool debug) const;
};

// "http://" + address + "/phpapi/cGetserverIp.php" unless the row names its own.
QString address_list_url(const ServerRow& row);
// "http://" + address + ":9995/home/login/index" unless the row names its own.
QString console_url(const ServerRow& row);
// The update check: "http://" + host + ":8088/api/getAppUpdate" (or the edition's own URL) with
// "appType=1&versionCode=<version_code>&platformName=<platform>" as its query.
QString update_check_url(const EditionServers& edition, const QString& version_code,
                         const QString& platform);

}  // namespace ptt
