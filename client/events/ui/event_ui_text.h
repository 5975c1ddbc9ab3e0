#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QWidget;

namespace trvx::ui {

// Texts of the event windows: the string table holds code page 1250, the widgets UTF-8.
QString EvText(uint32_t id);
QString FromCp1250(const std::string& s);
std::string ToCp1250(const QString& s);

// Message boxes of the event windows, captioned 57344 "Tarvex Client 3.0".
void InformationBox(QWidget* parent, uint32_t textId);
void StopBox(QWidget* parent, uint32_t textId);
// Yes and No, No the default; true for Yes.
bool QuestionBox(QWidget* parent, uint32_t textId);

}  // namespace trvx::ui
