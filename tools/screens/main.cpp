// Renders every registered window, dialog and tray picture to PNG on the offscreen
// platform, in Polish, English or both, and fails when a text shows a missing string id.
//
//   trvx_screens [--lang pl|en] [--theme light|dark] [--text-scale F] [--only NAME] [out-dir]
//
// Pictures go to <out-dir>/<lang>/<name>.png (default out-dir: "screens"), with --theme dark
// to <out-dir>/dark/<lang>/<name>.png, drawn with a dark desktop palette. Every window is also
// checked for two controls with the same keyboard access letter ("&x"), which would make
// Alt+x reach only one of them, and for texts cut short: a title wider than its window can
// show beside the window manager's buttons, and a button, check box, label or group box
// title narrower than its text needs. --text-scale 1.25 renders with the fonts 25 % larger,
// as a desktop's text scaling does.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaProperty>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabBar>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "client/model/date_text.h"
#include "common/string_table.h"
#include "common/ui/text_room.h"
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
  SetDateLanguage(english ? 1 : 0);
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

// The access letter of a text: the character after a single "&" ("&&" is a plain "&"),
// lower case; a null character when there is none.
QChar AccessLetter(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    if (text[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    return text[i + 1].toLower();
  }
  return QChar();
}

// Controls of one window that claim the same access letter. The window's own controls
// (buttons, labels, group boxes, tabs, the titles of its menu bar) share one set of letters;
// each menu's items share another.
QStringList AccessLetterClashes(QWidget* root) {
  QStringList clashes;
  auto check = [&clashes](const QString& where, const QStringList& texts) {
    std::map<QChar, QString> seen;
    for (const QString& t : texts) {
      const QChar letter = AccessLetter(t);
      if (letter.isNull()) continue;
      auto [it, fresh] = seen.emplace(letter, t);
      if (!fresh) {
        clashes << QStringLiteral("%1: Alt+%2 in \"%3\" and \"%4\"")
                       .arg(where, QString(letter), it->second, t);
      }
    }
  };
  QStringList own;
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) own << b->text();
  for (QLabel* l : root->findChildren<QLabel*>()) own << l->text();
  for (QGroupBox* g : root->findChildren<QGroupBox*>()) own << g->title();
  for (QTabBar* tabs : root->findChildren<QTabBar*>()) {
    for (int i = 0; i < tabs->count(); ++i) own << tabs->tabText(i);
  }
  for (QMenuBar* bar : root->findChildren<QMenuBar*>()) {
    for (QAction* a : bar->actions()) own << a->text();
  }
  check(QStringLiteral("window"), own);
  for (QMenu* menu : root->findChildren<QMenu*>()) {
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    check(menu->title(), items);
  }
  return clashes;
}

QString Plain(QString text) {
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  return text;
}

// Texts of a window that would be shown cut: the title (in the bold title-bar font) against
// the window's width, and every visible control whose text needs more width than it has.
QStringList CutTexts(QWidget* root) {
  QStringList cut;
  if (root->isWindow() && !root->windowTitle().isEmpty()) {
    const int needs = ui::TitleWidthNeeded(root->windowTitle());
    if (needs > root->width()) {
      cut << QStringLiteral("title \"%1\" needs %2 px, the window is %3 px wide")
                 .arg(root->windowTitle())
                 .arg(needs)
                 .arg(root->width());
    }
  }
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(root) || b->text().isEmpty()) continue;
    int needs = b->sizeHint().width();
    // A push button's text also keeps clear of its frame, which a button that got no more
    // than its size hint touches with a long text.
    if (qobject_cast<QPushButton*>(b) != nullptr) {
      needs = std::max(needs, ui::PushButtonWidthNeeded(*b));
    }
    if (b->width() < needs) {
      cut << QStringLiteral("button \"%1\" needs %2 px, has %3")
                 .arg(Plain(b->text()))
                 .arg(needs)
                 .arg(b->width());
    }
  }
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->wordWrap() || l->text().isEmpty() || !l->pixmap().isNull())
      continue;
    if (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text())) continue;
    const int needs = l->fontMetrics().horizontalAdvance(Plain(l->text().section('\n', 0, 0))) +
                      2 * l->margin() + l->indent() + 2 * l->frameWidth();
    if (l->width() < needs) {
      cut << QStringLiteral("label \"%1\" needs %2 px, has %3")
                 .arg(Plain(l->text()))
                 .arg(needs)
                 .arg(l->width());
    }
  }
  for (QGroupBox* g : root->findChildren<QGroupBox*>()) {
    if (!g->isVisibleTo(root) || g->title().isEmpty()) continue;
    if (g->width() < g->minimumSizeHint().width()) {
      cut << QStringLiteral("group box \"%1\" needs %2 px, has %3")
                 .arg(Plain(g->title()))
                 .arg(g->minimumSizeHint().width())
                 .arg(g->width());
    }
  }
  return cut;
}

// The palette of a dark desktop theme.
void UseDarkTheme(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(55, 55, 58));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 80, 80));
  p.setColor(QPalette::Link, QColor(110, 160, 255));
  p.setColor(QPalette::Highlight, QColor(60, 110, 200));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  app.setPalette(p);
}

bool Render(const Screen& screen, bool english, const QDir& dir) {
  if (!LoadTable(screen.program, english)) return false;
  auto fixture = std::make_unique<Fixture>();
  QPixmap picture;
  QStringList texts;
  bool ok = true;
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
    for (const QString& text : CutTexts(w.get())) {
      std::fprintf(stderr, "screens: %s cuts a text: %s\n", screen.name.c_str(), qPrintable(text));
      ok = false;
    }
    for (const QString& clash : AccessLetterClashes(w.get())) {
      std::fprintf(stderr, "screens: %s uses one access letter twice: %s\n", screen.name.c_str(),
                   qPrintable(clash));
      ok = false;
    }
    w->close();
    w.reset();
    QApplication::processEvents();
  }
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

int Run(QApplication& app, int argc, char** argv) {
  std::vector<Language> languages = {{"pl", false}, {"en", true}};
  QString out = QStringLiteral("screens");
  bool dark = false;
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
    } else if (std::strcmp(argv[i], "--theme") == 0 && i + 1 < argc) {
      const std::string theme = argv[++i];
      if (theme != "light" && theme != "dark") {
        std::fprintf(stderr, "screens: --theme takes light or dark\n");
        return 2;
      }
      dark = theme == "dark";
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only.insert(argv[++i]);
    } else if (std::strcmp(argv[i], "--text-scale") == 0 && i + 1 < argc) {
      const double scale = std::atof(argv[++i]);
      if (scale < 0.5 || scale > 3) {
        std::fprintf(stderr, "screens: --text-scale takes a factor from 0.5 to 3\n");
        return 2;
      }
      QFont font = QApplication::font();
      font.setPointSizeF(font.pointSizeF() * scale);
      QApplication::setFont(font);
    } else if (argv[i][0] == '-') {
      std::fprintf(
          stderr,
          "usage: %s [--lang pl|en] [--theme light|dark] [--text-scale F] [--only NAME]... "
          "[out-dir]\n",
          argv[0]);
      return 2;
    } else {
      out = QString::fromLocal8Bit(argv[i]);
    }
  }
  if (dark) {
    UseDarkTheme(app);
    out += QStringLiteral("/dark");
  }
  // As the programs do: what is checked below is what their users see.
  ui::UseRoomForTexts(app);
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
  return trvx::screens::Run(app, argc, argv);
}
