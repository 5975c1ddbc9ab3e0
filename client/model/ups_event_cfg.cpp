/*
 * Copies, compares and stores the action settings of one event. Each action is a flag plus a group
 * of settings, and the groups are defined once as tuples of references, so copying and comparing
 * cover the same fields. A setting added to a group takes part in both at once, but it must be
 * added to the two Serialize functions by hand, at the same position in each.
 */
#include "client/model/ups_event_cfg.h"

#include <tuple>

#include "common/archive.h"

namespace trvx {

namespace {

// Cfg deduces to a const or non-const type, so one helper serves both as source and as target. The
// tuple holds references: assigning to it writes into the record, and it must not outlive that
// record.
template <typename Cfg>
auto WarnSettings(Cfg& e) {
  return std::tie(e.sWarnText, e.nFirstWarn, e.bRepeatWarn, e.nWarnPeriod);
}
template <typename Cfg>
auto RunSettings(Cfg& e) {
  return std::tie(e.sProgram, e.nRunDelay);
}
template <typename Cfg>
auto MailSettings(Cfg& e) {
  return std::tie(e.nMailDelay, e.sMailTo, e.sSmtpServer, e.sMailFrom, e.sSubject, e.sMailText);
}
template <typename Cfg>
auto ShutdownSettings(Cfg& e) {
  return std::tie(e.nShutdownDelay, e.bForced, e.bAutoStart, e.bSwitchOff);
}

// Differs when the flags differ, or both are set and a setting differs.
template <typename Settings>
bool ActionDiffers(uint8_t a, uint8_t b, const Settings& sa, const Settings& sb) {
  // Flags are compared as set or not set, so 1 and 2 count as equal. With 1 and 0 the action
  // differs whatever the settings; with 0 and 0 the settings are ignored.
  if ((a != 0) != (b != 0)) return true;
  return a != 0 && sa != sb;
}

}  // namespace

void CUPSEventCfg::CopyFrom(const CUPSEventCfg& o) {
  bLog = o.bLog;
  bWarn = o.bWarn;
  // The flag has just been copied, so this tests the source's state. When it is off, the target
  // keeps its own warning text and times, ready for when the action is switched on again. After
  // CopyFrom, none of the Differs functions reports a difference between the two records.
  if (bWarn) WarnSettings(*this) = WarnSettings(o);
  bRun = o.bRun;
  if (bRun) RunSettings(*this) = RunSettings(o);
  bMail = o.bMail;
  if (bMail) MailSettings(*this) = MailSettings(o);
  bShutdown = o.bShutdown;
  if (bShutdown) ShutdownSettings(*this) = ShutdownSettings(o);
}

bool CUPSEventCfg::LogDiffers(const CUPSEventCfg& o) const { return (bLog != 0) != (o.bLog != 0); }

bool CUPSEventCfg::WarnDiffers(const CUPSEventCfg& o) const {
  return ActionDiffers(bWarn, o.bWarn, WarnSettings(*this), WarnSettings(o));
}

bool CUPSEventCfg::RunDiffers(const CUPSEventCfg& o) const {
  return ActionDiffers(bRun, o.bRun, RunSettings(*this), RunSettings(o));
}

bool CUPSEventCfg::MailDiffers(const CUPSEventCfg& o) const {
  return ActionDiffers(bMail, o.bMail, MailSettings(*this), MailSettings(o));
}

bool CUPSEventCfg::ShutdownDiffers(const CUPSEventCfg& o) const {
  return ActionDiffers(bShutdown, o.bShutdown, ShutdownSettings(*this), ShutdownSettings(o));
}

// Settings are written even when their flag is off, so the texts and delays of a disabled action
// survive saving, and the record has the same sequence of fields in every case.
void CUPSEventCfg::Serialize(ArchiveWriter& ar) const {
  ar.WriteU8(bLog);
  ar.WriteU8(bWarn);
  ar.WriteString(sWarnText);
  ar.WriteU32(nFirstWarn);
  ar.WriteU8(bRepeatWarn);
  ar.WriteU32(nWarnPeriod);
  ar.WriteU8(bRun);
  ar.WriteString(sProgram);
  ar.WriteU32(nRunDelay);
  ar.WriteU8(bMail);
  ar.WriteU32(nMailDelay);
  ar.WriteString(sMailTo);
  ar.WriteString(sSmtpServer);
  ar.WriteString(sMailFrom);
  ar.WriteString(sSubject);
  ar.WriteString(sMailText);
  ar.WriteU8(bShutdown);
  ar.WriteU32(nShutdownDelay);
  ar.WriteU8(bForced);
  ar.WriteU8(bAutoStart);
  ar.WriteU8(bSwitchOff);
}

bool CUPSEventCfg::Serialize(ArchiveReader& ar) {
  // && evaluates left to right and stops at the first failure, which ties the reading order to the
  // writing order. Fields before the failing one have already been replaced.
  return ar.ReadU8(bLog) && ar.ReadU8(bWarn) && ar.ReadString(sWarnText) &&
         ar.ReadU32(nFirstWarn) && ar.ReadU8(bRepeatWarn) && ar.ReadU32(nWarnPeriod) &&
         ar.ReadU8(bRun) && ar.ReadString(sProgram) && ar.ReadU32(nRunDelay) && ar.ReadU8(bMail) &&
         ar.ReadU32(nMailDelay) && ar.ReadString(sMailTo) && ar.ReadString(sSmtpServer) &&
         ar.ReadString(sMailFrom) && ar.ReadString(sSubject) && ar.ReadString(sMailText) &&
         ar.ReadU8(bShutdown) && ar.ReadU32(nShutdownDelay) && ar.ReadU8(bForced) &&
         ar.ReadU8(bAutoStart) && ar.ReadU8(bSwitchOff);
}

}  // namespace trvx
