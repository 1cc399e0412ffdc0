#include "global.h"

CLogger *CGlobal::mp_logger = nullptr;
QString CGlobal::m_logFilePath;
QDir CGlobal::m_logDir;
QDir CGlobal::m_workingDir;
QDir CGlobal::m_installDir;
// The program's own directory, whatever the working directory; main sets
// it again at start-up.
QDir CGlobal::m_lockDir(CGlobal::applicationDirPath());
QString CGlobal::m_libraryDebugLogPath;
bool CGlobal::m_libraryDebugLogRotated = false;
bool CGlobal::m_isServiceMode = false;
// Unknown generation counts as new until detection says otherwise.
bool CGlobal::m_isMk10OrLater = true;
bool CGlobal::m_isUbuntu = false;
bool CGlobal::m_isMiniIsoMode = false;
CStopwatch CGlobal::m_stageTimer;
bool CGlobal::m_gatherLogsOnExit = false;
