/*
 * Lets the user pick one of two languages and shows a restart notice before it closes with
 * success. The combo box index is the language number itself, so no mapping is needed between the
 * list and language_. Only accept() copies the selection back; after a rejected dialog Language()
 * still returns the starting value.
 */
#include "client/display/ui/language_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/display/ui/ui_text.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 161;
constexpr uint32_t kLanguageLabel = 16101;
constexpr uint32_t kApply = 16102;
constexpr uint32_t kCancel = 16103;
constexpr uint32_t kPolish = 57495;
constexpr uint32_t kEnglish = 57496;
constexpr uint32_t kRestartNotice = 57494;
constexpr uint32_t kProgramCaption = 57344;
}  // namespace

CLanguageDlg::CLanguageDlg(uint32_t language, QWidget* parent)
    : QDialog(parent), language_(language > 1 ? 0 : language) {
  setObjectName(QStringLiteral("languageDialog"));
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(UiText(kCaption));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  languages_ = new QComboBox(this);
  languages_->setObjectName(QStringLiteral("languageComboBox"));
  // The order of these two items is fixed: index 0 must be Polish and index 1 English.
  languages_->addItem(UiText(kPolish));
  languages_->addItem(UiText(kEnglish));
  languages_->setCurrentIndex(static_cast<int>(language_));
  auto* label = new QLabel(UiText(kLanguageLabel), this);
  label->setBuddy(languages_);
  form->addRow(label, languages_);
  layout->addLayout(form);

  layout->addWidget(ApplyCancelButtons(this, kApply, kCancel));
}

void CLanguageDlg::accept() {
  // currentIndex() is -1 when nothing is selected; the max turns that into 0 instead of a huge
  // unsigned value.
  language_ = static_cast<uint32_t>(std::max(0, languages_->currentIndex()));
  QMessageBox box(QMessageBox::Warning, UiText(kProgramCaption), UiText(kRestartNotice),
                  QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("restartNoticeMessageBox"));
  box.setWindowModality(Qt::WindowModal);
  box.exec();
  // Comes last so that the dialog is still open as the notice's parent while exec() waits.
  QDialog::accept();
}

}  // namespace trvx::ui
