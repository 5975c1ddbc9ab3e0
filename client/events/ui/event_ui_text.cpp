/*
 * Turns string-table ids and code page 1250 text into the widgets' QString and back, and shows the
 * event windows' message boxes. Information, stop and question boxes share one helper, which looks
 * up caption and text by id, waits for the answer and returns the button pressed.
 */
#include "client/events/ui/event_ui_text.h"

#include <QMessageBox>

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::ui {

namespace {

constexpr uint32_t kCaptionId = 57344;

QMessageBox::StandardButton Box(QWidget* parent, QMessageBox::Icon icon, uint32_t textId,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton byDefault) {
  QMessageBox box(icon, EvText(kCaptionId), EvText(textId), buttons, parent);
  box.setObjectName("eventMessageBox");
  box.setTextFormat(Qt::PlainText);
  // exec() keeps a modality that is already set; left unset, it would make the box
  // application-modal and block every window of the client.
  box.setWindowModality(Qt::WindowModal);  // never the warnings
  box.setDefaultButton(byDefault);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString EvText(uint32_t id) { return FromCp1250(LoadStr(id)); }

QString FromCp1250(const std::string& s) { return QString::fromStdString(Cp1250ToUtf8(s)); }

std::string ToCp1250(const QString& s) { return Utf8ToCp1250(s.toStdString()); }

void InformationBox(QWidget* parent, uint32_t textId) {
  Box(parent, QMessageBox::Information, textId, QMessageBox::Ok, QMessageBox::Ok);
}

void StopBox(QWidget* parent, uint32_t textId) {
  Box(parent, QMessageBox::Critical, textId, QMessageBox::Ok, QMessageBox::Ok);
}

// Escape or closing the box counts as No, so only a press on Yes gives true.
bool QuestionBox(QWidget* parent, uint32_t textId) {
  return Box(parent, QMessageBox::Question, textId, QMessageBox::Yes | QMessageBox::No,
             QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace trvx::ui
