// The program's entry point: the application object TMailRepairApp runs the start sequence.
#include "ui/MailRepairMain.h"

wxIMPLEMENT_APP(cm::TMailRepairApp);
