#pragma once
#include <cstdint>

#include "log/Log.h"  // Launcher_Log: the patcher's name for the launcher log writer

// The launcher's only way into the game updater: flat functions over the one global patcher.
// Threads: the main thread runs Init, the check and the failure queries; one update worker at a
// time runs a phase (prep, download, patch, verify); the byte, file and current-file progress
// queries may be called from the main thread while the download worker steps. Texts returned
// stay valid until the patcher changes them (the next patcher_Init at the latest).

void patcher_Init(char* downloadFolder, char* installFolder);
bool patcher_InternetConnected();
void patcher_SetSoftwareUpdateProcessServerDownloadURL(char* url);
void patcher_SetSoftwareUpdateProcessServerDownloadVerCur(char* name);
void patcher_SetSoftwareUpdateProcessLocalPath(const char* folder);
void patcher_SetLocalDownloadPath(char* folder);
const char* patcher_GetLocalDownloadPath();
const char* patcher_GetLocalUpdatePath();
bool patcher_SoftwareUpdateProcessCheck();
bool patcher_AvailabilityWasChecked();
bool patcher_SoftwareUpdateProcessAvail();
bool patcher_SoftwareUpdateProcessIsMandatoryUpdate();
bool patcher_IsLauncherUpdateAvailable();
const char* patcher_GetLauncherUpdateURL();
void patcher_GetVerCur(char* out);
void patcher_GetVerNew(char* out);
bool patcher_SoftwareUpdateProcessPrep();
bool patcher_SoftwareUpdateProcessDownload();
// The download worker's pause between steps: at most maxMilliseconds; it ends early when a
// transfer has data, so a finished file is seen at once instead of after a blind sleep.
void patcher_SoftwareUpdateProcessDownloadPause(int32_t maxMilliseconds);
int32_t patcher_SoftwareUpdateProcessPatch();
bool patcher_SoftwareUpdateProcessIsPatching();
void patcher_SoftwareUpdateProcessReset();
bool patcher_VerifyLocalSoftwareFiles();
int32_t patcher_GetSoftwareUpdateFilesTotal();
int32_t patcher_GetSoftwareUpdateFilesCompleted();
int32_t patcher_GetSoftwareUpdateFilesRemaining();
int64_t patcher_GetSoftwareUpdateBytesTotal();
int64_t patcher_GetSoftwareUpdateBytesCompleted();
uint64_t patcher_GetSoftwareUpdateBytesRemaining();
const char* patcher_GetSoftwareUpdateCurFileName();
int64_t patcher_GetSoftwareUpdateCurFileLengthTotal();
int64_t patcher_GetSoftwareUpdateCurFileLengthCompleted();
bool patcher_GetFailed();
int32_t patcher_GetFailed_Code();
int32_t patcher_GetFailed_SubCode();
int32_t patcher_GetFailed_OsError();
uint32_t patcher_GetFailed_Win32Error();
int32_t patcher_GetFailed_Operation();
int32_t patcher_GetFailed_Line();
const char* patcher_GetFailed_File();
bool patcher_SaveFile(char* path, void* data, uint64_t length);
bool patcher_LoadFile(char* path, void* buffer);
bool patcher_DelFile(char* path);
