// Lanes for gpg calls side by side. One gpg-agent does the private-key operations one at a
// time, so calls that run at once wait for each other on RSA keys; each lane therefore has a
// GnuPG home of its own, with its own agent. A lane home holds symbolic links to the user's
// GnuPG home (key rings, secret keys, configuration) and nothing else of it: no secret key is
// copied, and the trust database is named by its own path, so that its lock is the user's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

using TKeyIdSet = std::set<std::string, std::less<>>;

// Adds the key IDs of the user's secret keys (primary keys and subkeys) to all, and of those a
// passphrase or a smartcard guards to asking (what gpg-agent's KEYINFO says of their keygrips).
// Returns false when gpg or its agent did not list them.
bool ListSecretKeys(TKeyIdSet& asking, TKeyIdSet& all);

// True when the agent says that some secret key of the user asks (a passphrase, a card).
bool SomeSecretKeyAsks();

class TGpgLanes {
 public:
  TGpgLanes() = default;
  ~TGpgLanes() { Close(); }
  TGpgLanes(const TGpgLanes&) = delete;
  TGpgLanes& operator=(const TGpgLanes&) = delete;

  // Sets up `count` lane homes in the folder `folder` (made here, private), linked to the GnuPG
  // home that gpgconf names, and starts their agents. Returns "" when they are ready; else what
  // kept them from it (translated; "" too where the system has no links for them, Windows), and
  // then no lane is held.
  std::string Open(const std::filesystem::path& folder, size_t count);

  // The number of lanes ready (0 when Open failed or was not called).
  size_t Count() const { return Homes.size(); }

  // The options that put a gpg call in lane `lane`, or, for `lane` >= Count(), in the user's
  // own home (with its agent, and with the home given as a full path, so that a call in
  // another working folder finds it too): " --homedir "<home>" --trustdb-name "<...>"".
  std::string Options(size_t lane) const;

  // True when a section encrypted to these key IDs (its session-key packets') can be decrypted
  // in a lane without a question to the user: none of them is a secret key that a passphrase
  // or a smartcard guards. Such keys stay with the user's own agent, which asks once.
  bool MayTake(const std::vector<std::string>& keyIds) const;

  // Stops the lanes' agents and removes the lane homes.
  void Close();

 private:
  std::string UserHome;
  std::vector<std::filesystem::path> Homes;
  std::filesystem::path Folder;
  // Key IDs of the user's secret keys that ask (a passphrase, a card), and of all of them.
  TKeyIdSet AskingKeys, SecretKeys;
};

// Stops the agents that a run which was killed left running in the lane homes of its working
// folder `runFolder`, before that folder is removed.
void StopLeftLaneAgents(const std::filesystem::path& runFolder);

// The name of the lanes' folder inside a run's working folder.
inline constexpr std::string_view kLanesFolder = "lanes";

}  // namespace cm
