// Renders every registered window, dialog and tray picture to PNG on the offscreen
// platform, in Polish, English or both, and fails when a text shows a missing string id.
//
//   trvx_screens [--lang pl|en] [--only NAME] [out-dir]
//
// Pictures go to <out-dir>/<lang>/<name>.png (default out-dir: "screens").
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMetaProperty>
#include <QTabBar>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/string_table.h"
#include "resources/catalogues.h"
#include "tools/screens/fixture.h"
#include "tools/screens/screens.h"

namespace trvx::screens {
namespace {

struct Language {
  const char* code;
  bool english;
};

bool LoadTable(Program program, bool english) {
  StringTable& table = Strings();
  const char* name = program == Program::kServer ? "TrvxS" : "TrvxC";
  if (english) {
    const QString path = QCoreApplication::applicationDirPath() + "/" + name + "__.en";
    if (!table.LoadModuleFile(path.toStdString())) {
      std::fprintf(stderr, "screens: cannot read %s\n", qPrintable(path));
      return false;
    }
    return true;
  }
  table.Clear();
  return table.LoadCatalogue(program == Program::kServer ? res::TrvxSPolish() : res::TrvxCPolish());
}

void AddModelTexts(const QAbstractItemModel* model, QStringList& out) {
  if (model == nullptr) return;
  for (int c = 0; c < model->columnCount(); ++c) {
    out << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  }
  // Top-level rows and one level of children are all the windows show.
  for (int r = 0; r < model->rowCount(); ++r) {
    for (int c = 0; c < model->columnCount(); ++c) {
      const QModelIndex index = model->index(r, c);
      out << model->data(index, Qt::DisplayRole).toString();
      for (int cr = 0; cr < model->rowCount(index); ++cr) {
        out << model->data(model->index(cr, 0, index), Qt::DisplayRole).toString();
      }
    }
  }
}

// Every text a widget tree shows: text properties of every object, items of lists and
// combo boxes, tab titles and the texts of actions (menus).
QStringList CollectTexts(QWidget* root) {
  QList<QObject*> objects{root};
  objects += root->findChildren<QObject*>();
  QStringList out;
  for (QObject* o : objects) {
    const QMetaObject* meta = o->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QMetaProperty p = meta->property(i);
      if (p.typeId() == QMetaType::QString) out << p.read(o).toString();
      if (p.typeId() == QMetaType::QStringList) out << p.read(o).toStringList();
    }
    if (auto* combo = qobject_cast<QComboBox*>(o)) {
      for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(o)) AddModelTexts(view->model(), out);
    if (auto* tabs = qobject_cast<QTabBar*>(o)) {
      for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
    }
    if (auto* w = qobject_cast<QWidget*>(o)) {
      for (QAction* a : w->actions()) out << a->text() << a->toolTip();
    }
  }
  return out;
}

bool Render(const Screen& screen, bool english, const QDir& dir) {
  if (!LoadTable(screen.program, english)) return false;
  auto fixture = std::make_unique<Fixture>();
  QPixmap picture;
  QStringList texts;
  if (screen.picture) {
    picture = screen.picture(*fixture);
  } else {
    std::unique_ptr<QWidget> w = screen.widget(*fixture);
    if (!w) {
      std::fprintf(stderr, "screens: %s built nothing\n", screen.name.c_str());
      return false;
    }
    w->setAttribute(Qt::WA_DontShowOnScreen, false);
    if (screen.size.isValid()) {
      w->resize(screen.size);
    } else {
      w->adjustSize();
    }
    w->show();
    QApplication::processEvents();
    QApplication::processEvents();
    picture = w->grab();
    texts = CollectTexts(w.get());
    w->close();
    w.reset();
    QApplication::processEvents();
  }
  bool ok = true;
  texts.removeDuplicates();
  for (const QString& t : texts) {
    if (t.contains(QStringLiteral("[Id="))) {
      std::fprintf(stderr, "screens: %s shows \"%s\"\n", screen.name.c_str(), qPrintable(t));
      ok = false;
    }
  }
  const QString file = dir.filePath(QString::fromStdString(screen.name) + ".png");
  if (picture.isNull() || !picture.save(file, "PNG")) {
    std::fprintf(stderr, "screens: cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return ok;
}

int Run(int argc, char** argv) {
  std::vector<Language> languages = {{"pl", false}, {"en", true}};
  QString out = QStringLiteral("screens");
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lang") == 0 && i + 1 < argc) {
      const std::string lang = argv[++i];
      if (lang == "pl") {
        languages = {{"pl", false}};
      } else if (lang == "en") {
        languages = {{"en", true}};
      } else {
        std::fprintf(stderr, "screens: --lang takes pl or en\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only.insert(argv[++i]);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [--lang pl|en] [--only NAME]... [out-dir]\n", argv[0]);
      return 2;
    } else {
      out = QString::fromLocal8Bit(argv[i]);
    }
  }
  const ScreenList screens = CollectScreens();
  int failures = 0;
  int rendered = 0;
  for (const Language& lang : languages) {
    QDir dir(out + "/" + lang.code);
    if (!dir.mkpath(".")) {
      std::fprintf(stderr, "screens: cannot create %s\n", qPrintable(dir.path()));
      return 1;
    }
    for (const Screen& s : screens.All()) {
      if (!only.empty() && only.count(s.name) == 0) continue;
      ++rendered;
      if (!Render(s, lang.english, dir)) ++failures;
    }
  }
  if (rendered == 0) {
    std::fprintf(stderr, "screens: nothing rendered\n");
    return 1;
  }
  if (failures != 0) {
    std::fprintf(stderr, "screens: %d of %d failed\n", failures, rendered);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace trvx::screens

namespace {
// The offscreen platform reports every window feature it lacks; those lines hide the ones
// that matter.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (text.startsWith(QLatin1String("This plugin does not support")) ||
      text.startsWith(QLatin1String("QStandardPaths:"))) {
    return;
  }
  std::fprintf(stderr, "%s\n", qPrintable(text));
  if (type == QtFatalMsg) std::abort();
}
}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(QuietMessages);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return trvx::screens::Run(argc, argv);
}
