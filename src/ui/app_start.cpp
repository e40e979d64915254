// Display check and start-up message guard of the console executable.
#include "ui/app_start.h"

#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ptt {
namespace {

// The build's default platform on this system.
constexpr const char* kDefaultPlatform = "xcb";

// An unset variable and one set to the empty text both count as absent.
bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// A message handler is a plain function with no context, so this one process-wide instance carries
// the state between the guard and hold_message.
struct HeldMessages {
  QtMessageHandler previous = nullptr;
  const char* program = "";
  QList<QPair<QtMsgType, QString>> held;
};

HeldMessages& held_messages() {
  static HeldMessages messages;
  return messages;
}

void hold_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  HeldMessages& h = held_messages();
  // Non-fatal messages are only stored; release() replays them later.
  if (type != QtFatalMsg) {
    h.held.append(qMakePair(type, text));
    return;
  }
  // The first message says what failed ("could not connect to display :1"); the fatal one
  // only that no platform could start.
  const QString first = h.held.isEmpty() ? text : h.held.first().second;
  const QString line = first.section(QLatin1Char('\n'), 0, 0).trimmed();
  std::fprintf(stderr, "%s: cannot start the window system: %s\n", h.program, line.toLocal8Bit().constData());
  std::fflush(stderr);
  ::_exit(kNoDisplayExitCode);
}

}  // namespace

bool display_available(int argc, char** argv, std::string* why) {
  QString platforms = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
  // The last -platform or --platform wins over earlier ones and over QT_QPA_PLATFORM. A flag in
  // the final position, with no value after it, is skipped.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
      platforms = QString::fromLocal8Bit(argv[i + 1]);
    }
  }
  if (platforms.isEmpty()) platforms = QLatin1String(kDefaultPlatform);
  // A list ("wayland;xcb") is tried in order by the toolkit: one usable entry is enough.
  for (const QString& entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    // Options after a colon are cut off: "xcb:foo" is checked as "xcb". With "wayland;xcb" and
    // only DISPLAY set, the wayland entry fails and the xcb entry passes.
    const QString name = entry.section(QLatin1Char(':'), 0, 0);
    if (name == QLatin1String("xcb")) {
      if (has_env("DISPLAY")) return true;
    } else if (name.startsWith(QLatin1String("wayland"))) {
      if (has_env("WAYLAND_DISPLAY")) return true;
    } else {
      // Any other platform needs no display variable, so the check passes at once.
      return true;
    }
  }
  *why = "no display to open: DISPLAY is not set (platform " + platforms.toStdString() +
         "); start it in a desktop session, or with QT_QPA_PLATFORM=offscreen for a run without windows";
  return false;
}

StartupMessageGuard::StartupMessageGuard(const char* program) : active_(true) {
  HeldMessages& h = held_messages();
  h.program = program;
  h.held.clear();
  h.previous = qInstallMessageHandler(&hold_message);
}

StartupMessageGuard::~StartupMessageGuard() { release(); }

void StartupMessageGuard::release() {
  // A second call does nothing, for example the destructor running after an explicit release().
  if (!active_) return;
  active_ = false;
  HeldMessages& h = held_messages();
  // The former handler is restored before the replay, so the replayed messages reach it instead of
  // coming back into hold_message.
  qInstallMessageHandler(h.previous);
  // The held messages kept only their type and text, so they are passed on with an empty context.
  const QMessageLogContext none;
  for (const auto& message : h.held) {
    if (h.previous != nullptr) {
      h.previous(message.first, none, message.second);
    } else {
      std::fprintf(stderr, "%s\n", message.second.toLocal8Bit().constData());
    }
  }
  h.held.clear();
}

}  // namespace ptt
