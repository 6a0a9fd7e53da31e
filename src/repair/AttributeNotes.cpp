// The notes about what a repaired file could not keep of the mail file's attributes.
#include "repair/AttributeNotes.h"

#include "env/Translate.h"

namespace cm {

// Turns the flags and names of one attribute copy into translated sentences, the owner or group
// first, then the access list, then the lost attributes in their listed order. It changes nothing
// itself.
std::vector<std::string> AttributeNotes(const TAttributeCopy& copy, const std::string& file) {
  std::vector<std::string> notes;
  const char* path = file.c_str();
  // A lost owner hides a lost group: with both flags false only this sentence is given, since it
  // already says that nobody else may open the file.
  if (!copy.OwnerKept)
    notes.push_back(TrFormat(
        "\"%s\" could not keep its owner: it now belongs to the user who repaired it, and only "
        "that user may open it.",
        path));
  else if (!copy.GroupKept)
    notes.push_back(
        TrFormat("\"%s\" could not keep its group: only its owner may open it now.", path));
  if (!copy.AclKept)
    notes.push_back(TrFormat(
        "\"%s\" could not keep its access control list: the users and groups it named and the "
        "file's group may no longer open it.",
        path));
  for (const std::string& name : copy.LostAttributes)
    notes.push_back(
        TrFormat("\"%s\" could not keep its extended attribute \"%s\".", path, name.c_str()));
  return notes;
}

}  // namespace cm
