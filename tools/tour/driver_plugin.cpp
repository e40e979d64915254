// The generic-plugin entry: Qt creates the driver while the application object is built.
#include <QGenericPlugin>
#include <QString>
#include <QtGlobal>

#include "console_driver.h"

class DriverPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "driver.json")

 public:
  QObject* create(const QString& key, const QString&) override {
    if (key.compare(QLatin1String("pttdriver"), Qt::CaseInsensitive) != 0) return nullptr;
    const QString socket_path = QString::fromLocal8Bit(qgetenv("PTT_DRIVER_SOCKET"));
    // The browser engine's helper processes start later from this environment: they must not
    // load the driver too.
    qunsetenv("QT_QPA_GENERIC_PLUGINS");
    qunsetenv("PTT_DRIVER_SOCKET");
    return new ConsoleDriver(socket_path);
  }
};

#include "driver_plugin.moc"
