// Main of the GUI tests: one application object of the program's own class for all tests.
#include <gtest/gtest.h>
#include <wx/evtloop.h>

#include <memory>

#include "ui/MailRepairMain.h"
#include "ui/forms/Forms.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new cm::TMailRepairApp);
  if (!wxEntryStart(argc, argv)) return 2;
  wxTheApp->SetAppName("cryptmend");
  cm::forms::LoadForms();
  // The tests run outside the main loop; an active loop lets modal dialogs and Yield nest.
  int rc = 0;
  {
    auto loop = std::make_unique<wxEventLoop>();
    wxEventLoopActivator activate(loop.get());
    rc = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  return rc;
}
