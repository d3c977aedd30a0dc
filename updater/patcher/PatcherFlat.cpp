// The flat patcher_* functions over the one global patcher.
#include "patcher/PatcherFlat.h"

#include "patcher/Patcher.h"

using qavra::updater::Patcher;

// The one patcher; destroyed at process exit like any static object.
Patcher g_Patcher;

// The instance calls here all act on the same g_Patcher, so a second Init works on the patcher
// that earlier calls have already changed, not on a fresh one.
void patcher_Init(char* downloadFolder, char* installFolder) {
    g_Patcher.Init(downloadFolder, installFolder);
}
bool patcher_InternetConnected() {
    return g_Patcher.InternetConnected();
}
void patcher_SetSoftwareUpdateProcessServerDownloadURL(char* url) {
    g_Patcher.SetSoftwareUpdateProcessServerDownloadURL(url);
}
void patcher_SetSoftwareUpdateProcessServerDownloadVerCur(char* name) {
    g_Patcher.SetSoftwareUpdateProcessServerDownloadVerCur(name);
}
// A null folder is stored as an empty path.
void patcher_SetSoftwareUpdateProcessLocalPath(const char* folder) {
    g_Patcher.SetSoftwareUpdateProcessLocalPath(folder);
}
void patcher_SetLocalDownloadPath(char* folder) {
    g_Patcher.SetLocalDownloadPathChar(folder);
}
// The pointer refers to the patcher's own string. Don't free it, and copy the text if it must
// outlive the next patcher_SetLocalDownloadPath.
const char* patcher_GetLocalDownloadPath() {
    return g_Patcher.GetLocalDownloadPathChar();
}
const char* patcher_GetLocalUpdatePath() {
    return g_Patcher.GetLocalUpdatePath();
}
bool patcher_SoftwareUpdateProcessCheck() {
    return g_Patcher.SoftwareUpdateProcessCheck();
}
bool patcher_AvailabilityWasChecked() {
    return g_Patcher.AvailabilityWasChecked();
}
// This returns a stored flag and starts no check. The flag begins as false, so ask
// patcher_AvailabilityWasChecked as well to tell "no update" from "not checked yet".
bool patcher_SoftwareUpdateProcessAvail() {
    return g_Patcher.SoftwareUpdateProcessAvailable();
}
bool patcher_SoftwareUpdateProcessIsMandatoryUpdate() {
    return g_Patcher.SoftwareUpdateProcessIsMandatoryUpdate();
}
bool patcher_IsLauncherUpdateAvailable() {
    return g_Patcher.IsLauncherUpdateAvailable();
}
const char* patcher_GetLauncherUpdateURL() {
    return g_Patcher.GetLauncherUpdateURL();
}
// No size travels with the buffer, so the caller must provide enough room for the version text.
void patcher_GetVerCur(char* out) {
    g_Patcher.GetVerCur(out);
}
void patcher_GetVerNew(char* out) {
    g_Patcher.GetVerNew(out);
}
bool patcher_SoftwareUpdateProcessPrep() {
    return g_Patcher.SoftwareUpdateProcessPrep();
}
bool patcher_SoftwareUpdateProcessDownload() {
    return g_Patcher.SoftwareUpdateProcessDownload();
}

void patcher_SoftwareUpdateProcessDownloadPause(int32_t maxMilliseconds) {
    g_Patcher.SoftwareUpdateProcessDownloadPause(maxMilliseconds);
}
int32_t patcher_SoftwareUpdateProcessPatch() {
    return g_Patcher.SoftwareUpdateProcessPatch();
}
// True in every state but UPDATE_IDLE, so waiting for the manifest (state 2) counts as patching
// just as placing files (state 5) does.
bool patcher_SoftwareUpdateProcessIsPatching() {
    return g_Patcher.SoftwareUpdateProcessIsPatching();
}
void patcher_SoftwareUpdateProcessReset() {
    g_Patcher.SoftwareUpdateProcessReset();
}
// The fixed false is the fromDownloads argument; callers of the flat function can't choose the
// other mode.
bool patcher_VerifyLocalSoftwareFiles() {
    return g_Patcher.VerifyLocalSoftwareFiles(false);
}
// The progress queries can be polled from another thread during a download step. Each is a
// separate call, so total, completed and remaining may come from different moments and need not
// add up.
int32_t patcher_GetSoftwareUpdateFilesTotal() {
    return g_Patcher.GetSoftwareUpdateFilesTotal();
}
int32_t patcher_GetSoftwareUpdateFilesCompleted() {
    return g_Patcher.GetSoftwareUpdateFilesCompleted();
}
int32_t patcher_GetSoftwareUpdateFilesRemaining() {
    return g_Patcher.GetSoftwareUpdateFilesRemaining();
}
int64_t patcher_GetSoftwareUpdateBytesTotal() {
    return g_Patcher.GetSoftwareUpdateBytesTotal();
}
int64_t patcher_GetSoftwareUpdateBytesCompleted() {
    return g_Patcher.GetSoftwareUpdateBytesCompleted();
}
uint64_t patcher_GetSoftwareUpdateBytesRemaining() {
    return g_Patcher.GetSoftwareUpdateBytesRemaining();
}
const char* patcher_GetSoftwareUpdateCurFileName() {
    return g_Patcher.GetSoftwareUpdateCurFileName();
}
int64_t patcher_GetSoftwareUpdateCurFileLengthTotal() {
    return g_Patcher.GetSoftwareUpdateCurFileLengthTotal();
}
int64_t patcher_GetSoftwareUpdateCurFileLengthCompleted() {
    return g_Patcher.GetSoftwareUpdateCurFileLengthCompleted();
}
// Unlike the progress queries, the failure queries read plain fields that the running step may
// write, so call them after that step has returned.
bool patcher_GetFailed() {
    return g_Patcher.GetFailed();
}
// Failures recorded from errno come back as negative codes.
int32_t patcher_GetFailed_Code() {
    return g_Patcher.GetFailed_Code();
}
int32_t patcher_GetFailed_SubCode() {
    return g_Patcher.GetFailed_SubCode();
}
int32_t patcher_GetFailed_OsError() {
    return g_Patcher.GetFailed_OsError();
}
uint32_t patcher_GetFailed_Win32Error() {
    return g_Patcher.GetFailed_Win32Error();
}
int32_t patcher_GetFailed_Operation() {
    return g_Patcher.GetFailed_Operation();
}
int32_t patcher_GetFailed_Line() {
    return g_Patcher.GetFailed_Line();
}
// The pointer refers to the patcher's own string, which the next recorded failure or Init
// replaces, so copy it to keep it.
const char* patcher_GetFailed_File() {
    return g_Patcher.GetFailed_File();
}
// The three file helpers are static and use no state of g_Patcher, so they need no Init first. On
// 64-bit Linux unsigned long has 64 bits, so the cast keeps the full length.
bool patcher_SaveFile(char* path, void* data, uint64_t length) {
    return Patcher::SaveFile(path, data, static_cast<unsigned long>(length));
}
// No capacity is passed, so the caller must size the buffer for the file beforehand.
bool patcher_LoadFile(char* path, void* buffer) {
    return Patcher::LoadFile(path, buffer);
}
bool patcher_DelFile(char* path) {
    return Patcher::DelFile(path);
}
