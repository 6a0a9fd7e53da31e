// One IMAP session through libetpan: it speaks the protocol, this file says what the repair
// asks of it and turns its codes into the user's words.
#include "imap/ImapClient.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "env/Translate.h"
#include "imap/ImapSocket.h"
#include "imap/TlsStream.h"

namespace cm {
namespace {

using TKind = TImapError::TKind;

// The server's words, made safe to show: no control characters, at most a line.
std::string Printable(const char* text) {
  // A null text gives an empty string, so Fail and Login can pass the session's response without
  // checking it first.
  std::string out;
  if (text == nullptr) return out;
  // The limit is 300 bytes. Line breaks are replaced one byte at a time, so "a\r\nb" comes out as
  // "a", two spaces and "b". The unsigned cast keeps bytes from 0x80 up, such as those of UTF-8
  // text, from counting as control characters.
  for (const char* p = text; *p != 0 && out.size() < 300; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  }
  return out;
}

// libetpan frees what it is given; these hand it copies it may free.
char* Dup(const std::string& text) { return strdup(text.c_str()); }

template <typename T, void (*Free)(T*)>
struct TFreer {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using TSet = std::unique_ptr<mailimap_set, TFreer<mailimap_set, mailimap_set_free>>;
using TFetchType =
    std::unique_ptr<mailimap_fetch_type, TFreer<mailimap_fetch_type, mailimap_fetch_type_free>>;
using TFlagList =
    std::unique_ptr<mailimap_flag_list, TFreer<mailimap_flag_list, mailimap_flag_list_free>>;
using TDateTime =
    std::unique_ptr<mailimap_date_time, TFreer<mailimap_date_time, mailimap_date_time_free>>;

// A clist does not know what it holds, so the freeing function must match the call that filled the
// list. This one fits the answers of UidFetch; Folders and Search free their lists with the
// functions for LIST and SEARCH results.
void ListFree(clist* list) { mailimap_fetch_list_free(list); }
using TFetchList = std::unique_ptr<clist, TFreer<clist, ListFree>>;

// The set of these UIDs, as libetpan sends it.
TSet SetOf(const std::vector<uint32_t>& uids) {
  TSet set(mailimap_set_new_empty());
  if (!set) throw std::bad_alloc();
  // Each UID becomes an entry of its own and neighbours are not joined to a range: 3, 4, 5 goes
  // out as "3,4,5". If adding fails, the half-built set is freed by its TSet as the exception
  // leaves.
  for (uint32_t uid : uids)
    if (mailimap_set_add_single(set.get(), uid) != MAILIMAP_NO_ERROR) throw std::bad_alloc();
  return set;
}

// mailimap_connect reports a good greeting with one of the two longer codes, depending on whether
// the session is already logged in. Comparing with MAILIMAP_NO_ERROR alone would turn a successful
// connection into an error.
bool Worked(int code) {
  return code == MAILIMAP_NO_ERROR || code == MAILIMAP_NO_ERROR_AUTHENTICATED ||
         code == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// The reverse of NewFlag: system flags and extensions carry a leading backslash, keywords stand as
// they are. An unknown type gives an empty string, which ReadFlags leaves out.
std::string FlagText(const mailimap_flag* f) {
  switch (f->fl_type) {
    case MAILIMAP_FLAG_ANSWERED:
      return "\\Answered";
    case MAILIMAP_FLAG_FLAGGED:
      return "\\Flagged";
    case MAILIMAP_FLAG_DELETED:
      return "\\Deleted";
    case MAILIMAP_FLAG_SEEN:
      return "\\Seen";
    case MAILIMAP_FLAG_DRAFT:
      return "\\Draft";
    case MAILIMAP_FLAG_KEYWORD:
      return f->fl_data.fl_keyword;
    case MAILIMAP_FLAG_EXTENSION:
      return std::string("\\") + f->fl_data.fl_extension;
    default:
      return {};
  }
}

// Builds the flag that Append stores, from a name as FlagText writes it. The comparison minds the
// case: "\Seen" becomes the system flag, while "\seen" falls through to the extension branch and
// is passed on as "seen". A name without a backslash, such as "$Forwarded", becomes a keyword. The
// flag owns the copy made by Dup.
mailimap_flag* NewFlag(const std::string& name) {
  if (name == "\\Answered") return mailimap_flag_new_answered();
  if (name == "\\Flagged") return mailimap_flag_new_flagged();
  if (name == "\\Deleted") return mailimap_flag_new_deleted();
  if (name == "\\Seen") return mailimap_flag_new_seen();
  if (name == "\\Draft") return mailimap_flag_new_draft();
  if (!name.empty() && name[0] == '\\')
    return mailimap_flag_new_flag_extension(Dup(name.substr(1)));
  return mailimap_flag_new_flag_keyword(Dup(name));
}

void ReadFlags(const mailimap_msg_att_dynamic* dyn, TImapMessage* m) {
  if (dyn == nullptr || dyn->att_list == nullptr) return;
  for (clistiter* it = clist_begin(dyn->att_list); it != nullptr; it = clist_next(it)) {
    const auto* ff = static_cast<const mailimap_flag_fetch*>(clist_content(it));
    // The server's \Recent arrives as a fetch type of its own, not as an ordinary flag, and is
    // passed over: it belongs to the server and a client cannot store it.
    if (ff->fl_type != MAILIMAP_FLAG_FETCH_OTHER || ff->fl_flag == nullptr) continue;
    const std::string name = FlagText(ff->fl_flag);
    if (!name.empty()) m->Flags.push_back(name);
  }
}

// Copies one fixed attribute of an answer into m; Fetch calls it for each static item, in whatever
// order the server sent them. hasBody is set apart from Bytes because a message body may be empty,
// and an empty body must still differ from an answer that brought none.
void ReadStatic(const mailimap_msg_att_static* st, TImapMessage* m, bool* hasBody) {
  switch (st->att_type) {
    case MAILIMAP_MSG_ATT_UID:
      m->Uid = st->att_data.att_uid;
      break;
    case MAILIMAP_MSG_ATT_INTERNALDATE: {
      const mailimap_date_time* d = st->att_data.att_internal_date;
      // The order of the values matters: they fill the date's fields by position. Append hands the
      // same fields back to libetpan, which keeps a message's date when it is stored again.
      m->Date = {d->dt_day, d->dt_month, d->dt_year, d->dt_hour, d->dt_min, d->dt_sec, d->dt_zone};
      break;
    }
    case MAILIMAP_MSG_ATT_BODY_SECTION: {
      const mailimap_msg_att_body_section* b = st->att_data.att_body_section;
      // The length is given because a message may contain zero bytes, where a plain C string copy
      // would stop.
      if (b->sec_body_part != nullptr) m->Bytes.assign(b->sec_body_part, b->sec_length);
      *hasBody = true;
      break;
    }
    default:
      break;
  }
}

// Adds the types of the parts of body that are neither text nor multipart, lowercased.
void AddOtherTypes(const mailimap_body* body, std::vector<std::string>* types, int depth = 0) {
  // The structure comes from the server, so the nesting is bounded to protect the stack: the
  // outermost body has depth 0, and anything deeper than 16 is ignored.
  if (body == nullptr || depth > 16) return;
  if (body->bd_type == MAILIMAP_BODY_MPART) {
    if (body->bd_data.bd_body_mpart == nullptr) return;
    clist* parts = body->bd_data.bd_body_mpart->bd_list;
    for (clistiter* it = clist_begin(parts); it != nullptr; it = clist_next(it))
      AddOtherTypes(static_cast<const mailimap_body*>(clist_content(it)), types, depth + 1);
    return;
  }
  const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
  if (one == nullptr) return;
  // An attached message is not listed itself; its parts are. A forwarded mail with a PDF in it
  // yields "application/pdf" and no "message/rfc822", because the next check then returns for the
  // outer part.
  if (one->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG && one->bd_data.bd_type_msg != nullptr)
    AddOtherTypes(one->bd_data.bd_type_msg->bd_body, types, depth + 1);
  if (one->bd_type != MAILIMAP_BODY_TYPE_1PART_BASIC || one->bd_data.bd_type_basic == nullptr)
    return;
  const mailimap_media_basic* media = one->bd_data.bd_type_basic->bd_media_basic;
  if (media == nullptr) return;
  // Indexed by the distance from MAILIMAP_MEDIA_BASIC_APPLICATION, so the order must stay that of
  // libetpan's constants. A type outside this range is taken from the text the server sent.
  static const char* const kTypes[] = {"application", "audio", "image", "message", "video"};
  std::string type = media->med_type >= MAILIMAP_MEDIA_BASIC_APPLICATION &&
                             media->med_type <= MAILIMAP_MEDIA_BASIC_VIDEO
                         ? kTypes[media->med_type - MAILIMAP_MEDIA_BASIC_APPLICATION]
                         : (media->med_basic_type != nullptr ? media->med_basic_type : "");
  type += "/";
  type += media->med_subtype != nullptr ? media->med_subtype : "";
  // Media types do not depend on case. Lowering them lets callers compare plainly: "application"
  // with the subtype "PDF" ends as "application/pdf".
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  types->push_back(type);
}

}  // namespace

TImapClient::TImapClient() = default;

TImapClient::~TImapClient() {
  if (Session != nullptr) mailimap_free(Session);
}

// Every path through here throws, and callers rely on it: the code after a failed check is not
// reached. Anything a caller owns through a bare pointer must therefore be freed before the call.
// what completes the sentence, as in "did not allow searching". Broken streams, unreadable answers
// and exhausted memory count as Lost, since the session cannot go on; other codes count as Refused
// and quote the server if it said something.
void TImapClient::Fail(int code, const std::string& what) const {
  const std::string server = Session != nullptr ? Printable(Session->imap_response) : "";
  if (code == MAILIMAP_ERROR_STREAM || code == MAILIMAP_ERROR_PARSE ||
      code == MAILIMAP_ERROR_MEMORY || code == MAILIMAP_ERROR_FATAL)
    throw TImapError(TKind::Lost, TrFormat("The connection to %s broke off while %s.",
                                           Account.Host.c_str(), what.c_str()));
  if (server.empty())
    throw TImapError(TKind::Refused, TrFormat("The server %s did not allow %s.",
                                              Account.Host.c_str(), what.c_str()));
  throw TImapError(TKind::Refused, TrFormat("The server %s did not allow %s: %s",
                                            Account.Host.c_str(), what.c_str(), server.c_str()));
}

void TImapClient::Connect(const TImapUrl& url, const std::string& caFile, int timeoutSeconds) {
  // Kept before anything can fail, because Fail and Login name the host and user from here.
  Account = url;
  TimeoutSeconds = timeoutSeconds;
  // Connect may be called again on the same object. The old session goes first, and the pointer is
  // overwritten at once, so the destructor cannot free it twice.
  if (Session != nullptr) mailimap_free(Session);
  Session = mailimap_new(0, nullptr);
  if (Session == nullptr) throw std::bad_alloc();
  mailimap_set_timeout(Session, timeoutSeconds);
  const TSocketResult socket = ConnectTcp(url.Host, url.Port, timeoutSeconds);
  if (socket.Fd < 0) throw TImapError(TKind::Connect, socket.Error);
  // With implicit TLS the handshake comes before the first IMAP byte. Otherwise the greeting is
  // read in the clear and the connection is upgraded further down.
  if (url.ImplicitTls) {
    const TTlsOpen tls = OpenTlsLow(socket.Fd, url.Host, caFile, timeoutSeconds, Pump);
    if (tls.Low == nullptr) {
      // When the handshake fails no layer has taken over the socket, so it is still ours to close.
      // An untrusted certificate is reported as Trust, apart from ordinary connection trouble.
      CloseSocket(socket.Fd);
      throw TImapError(tls.Untrusted ? TKind::Trust : TKind::Connect, tls.Error);
    }
    mailstream* stream = mailstream_new(tls.Low, 8192);
    if (stream == nullptr) {
      // The TLS layer has no owner until a stream is built on it, so it is closed and freed by
      // hand here. Once mailimap_connect has the stream, the session holds it.
      mailstream_low_close(tls.Low);
      mailstream_low_free(tls.Low);
      throw std::bad_alloc();
    }
    const int r = mailimap_connect(Session, stream);
    if (!Worked(r)) Fail(r, Tr("connecting"));
    RefreshCapabilities();
    return;
  }
  mailstream* stream = mailstream_socket_open(socket.Fd);
  if (stream == nullptr) {
    CloseSocket(socket.Fd);
    throw std::bad_alloc();
  }
  int r = mailimap_connect(Session, stream);
  if (!Worked(r)) Fail(r, Tr("connecting"));
  // HasCapability reads the list kept in the session, so it must be fetched before STARTTLS can be
  // looked for.
  RefreshCapabilities();
  // Never a password in the clear: a server without STARTTLS gets nothing.
  if (!HasCapability("STARTTLS"))
    throw TImapError(TKind::Connect,
                     TrFormat("The server %s offers no TLS on port %u (STARTTLS): nothing was "
                              "sent. Use imaps:// and its port (993) instead.",
                              url.Host.c_str(), static_cast<unsigned>(url.Port)));
  r = mailimap_starttls(Session);
  if (!Worked(r)) Fail(r, Tr("switching to TLS (STARTTLS)"));
  // Bytes that came with the answer to STARTTLS were sent before TLS: whoever sent them could
  // be anyone on the way, so the session ends.
  if (Session->imap_stream->read_buffer_len != 0)
    throw TImapError(TKind::Connect, TrFormat("The server %s sent data before TLS began: "
                                              "nothing was sent.",
                                              url.Host.c_str()));
  // Only the layer below the stream is exchanged. The stream and the IMAP session above it stay
  // the same and go on over TLS on the same socket.
  mailstream_low* plain = mailstream_get_low(Session->imap_stream);
  const int fd = mailstream_low_get_fd(plain);
  const TTlsOpen tls = OpenTlsLow(fd, url.Host, caFile, timeoutSeconds, Pump);
  // Unlike the implicit case, the socket is not closed here: the plain layer still holds it, and
  // that layer is still part of the session's stream.
  if (tls.Low == nullptr)
    throw TImapError(tls.Untrusted ? TKind::Trust : TKind::Connect, tls.Error);
  mailstream_low_free(plain);  // frees the plain layer only; the socket now belongs to TLS
  mailstream_set_low(Session->imap_stream, tls.Low);
  // The earlier list arrived unencrypted and could have been altered on the way; a server may also
  // offer other things once TLS is on.
  RefreshCapabilities();
}

// Run after the connection, after STARTTLS and after the login, as each of these can change what
// the server offers. HasCapability and HasUidPlus answer from the result, without asking the
// server again.
void TImapClient::RefreshCapabilities() {
  mailimap_capability_data* caps = nullptr;
  const int r = mailimap_capability(Session, &caps);
  if (!Worked(r)) Fail(r, Tr("asking what it can do"));
  mailimap_capability_data_free(caps);  // the session keeps its own copy
}

bool TImapClient::HasCapability(std::string_view name) const {
  if (Session == nullptr || Session->imap_connection_info == nullptr ||
      Session->imap_connection_info->imap_capability == nullptr)
    return false;
  clist* list = Session->imap_connection_info->imap_capability->cap_list;
  for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
    const auto* cap = static_cast<const struct mailimap_capability*>(clist_content(it));
    // Only plain names are compared, regardless of case; the server's login methods ("AUTH=...")
    // are entries of another type and are not found here. The name is copied to a string because a
    // string_view need not end in a zero byte.
    if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr &&
        strcasecmp(cap->cap_data.cap_name, std::string(name).c_str()) == 0)
      return true;
  }
  return false;
}

bool TImapClient::HasUidPlus() const { return HasCapability("UIDPLUS"); }

// Needs a session from Connect, which does not return normally without TLS in place. A rejected
// login gets an error kind of its own, so that it can be told from a lost connection.
void TImapClient::Login(const std::string& password) {
  const int r = mailimap_login(Session, Account.User.c_str(), password.c_str());
  if (r == MAILIMAP_ERROR_LOGIN || r == MAILIMAP_ERROR_PROTOCOL)
    throw TImapError(
        TKind::Login,
        TrFormat("The server %s did not accept the user name \"%s\" with that password (%s). "
                 "Accounts that sign in only through their provider's web page (OAuth2) are not "
                 "supported yet: give an app password of that account instead.",
                 Account.Host.c_str(), Account.User.c_str(),
                 Printable(Session->imap_response).c_str()));
  if (!Worked(r)) Fail(r, Tr("logging in"));
  // Many servers announce extensions such as UIDPLUS only to a logged-in user, and Append depends
  // on that answer.
  RefreshCapabilities();
  clist* list = nullptr;
  // LIST with two empty arguments is IMAP's way to ask for the hierarchy delimiter; it names no
  // folder. If it fails, or the server has no delimiter, Delimiter keeps its value and the login
  // still succeeds.
  if (Worked(mailimap_list(Session, "", "", &list)) && list != nullptr) {
    if (!clist_isempty(list)) {
      const auto* box = static_cast<const mailimap_mailbox_list*>(clist_content(clist_begin(list)));
      if (box->mb_delimiter != 0) Delimiter = box->mb_delimiter;
    }
    mailimap_list_result_free(list);
  }
}

// Callers write folder paths with "/", whatever the server uses. With the delimiter ".",
// "Archive/2023" is sent as "Archive.2023". Folders undoes the two steps in the opposite order, so
// a listed name can be given to Open or Append. Login must have run first to learn the delimiter.
std::string TImapClient::ToServerName(const std::string& folder) const {
  std::string name = FolderToImap(folder);
  if (Delimiter != '/') std::replace(name.begin(), name.end(), '/', Delimiter);
  return name;
}

std::vector<std::string> TImapClient::Folders() {
  clist* list = nullptr;
  const int r = mailimap_list(Session, "", "*", &list);
  if (!Worked(r)) Fail(r, Tr("listing the folders"));
  std::vector<std::string> names;
  for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
    const auto* box = static_cast<const mailimap_mailbox_list*>(clist_content(it));
    // Such an entry is only a node in the tree and cannot be opened, so offering it would make
    // Open fail.
    if (box->mb_flag != nullptr && box->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
        box->mb_flag->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
      continue;
    std::string name = box->mb_name != nullptr ? box->mb_name : "";
    // The delimiter of this entry is used, not the one from Login, because the server states it
    // for each folder and it may differ between parts of the tree.
    if (box->mb_delimiter != 0 && box->mb_delimiter != '/')
      std::replace(name.begin(), name.end(), box->mb_delimiter, '/');
    names.push_back(FolderFromImap(name));
  }
  mailimap_list_result_free(list);
  std::sort(names.begin(), names.end());
  return names;
}

// Searching, fetching and marking act on the folder opened last, and UIDs have a meaning only
// there. EXAMINE opens it without the right to change anything, so MarkDeleted and ExpungeUids
// need readOnly to be false.
TFolderState TImapClient::Open(const std::string& folder, bool readOnly) {
  const std::string name = ToServerName(folder);
  const int r =
      readOnly ? mailimap_examine(Session, name.c_str()) : mailimap_select(Session, name.c_str());
  if (!Worked(r))
    Fail(r, TrFormat(readOnly ? TrKey("opening the folder \"%s\" to read it")
                              : TrKey("opening the folder \"%s\""),
                     folder.c_str()));
  TFolderState state;
  // UIDs remembered from an earlier session are good only while UidValidity is unchanged. Without
  // selection info the state keeps its defaults.
  if (const mailimap_selection_info* s = Session->imap_selection_info) {
    state.UidValidity = s->sel_uidvalidity;
    state.UidNext = s->sel_uidnext;
    state.Exists = s->sel_exists;
  }
  return state;
}

// Takes over key and frees it before the result is checked, because Fail throws.
std::vector<uint32_t> TImapClient::Search(mailimap_search_key* key) {
  clist* result = nullptr;
  const int r = mailimap_uid_search(Session, nullptr, key, &result);
  mailimap_search_key_free(key);
  if (!Worked(r)) Fail(r, Tr("searching"));
  std::vector<uint32_t> uids;
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it))
    uids.push_back(*static_cast<uint32_t*>(clist_content(it)));
  mailimap_search_result_free(result);
  // IMAP promises no order for search results. An answer of 5, 2, 5 becomes 2, 5, so callers get
  // ascending UIDs without repeats.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

std::vector<uint32_t> TImapClient::SearchBody(const std::string& text) {
  return Search(mailimap_search_key_new_body(Dup(text)));
}

std::vector<uint32_t> TImapClient::SearchAll() { return Search(mailimap_search_key_new_all()); }

std::vector<uint32_t> TImapClient::SearchHeader(const std::string& field,
                                                const std::string& value) {
  return Search(mailimap_search_key_new_header(Dup(field), Dup(value)));
}

std::vector<uint32_t> TImapClient::SearchUidsFrom(uint32_t first) {
  // The 0 stands for "*", the highest UID in the folder, so the range has no upper end.
  std::vector<uint32_t> uids =
      Search(mailimap_search_key_new_uid(mailimap_set_new_interval(first, 0)));
  // A range in IMAP has no direction, so "first:*" matches the last message even when first lies
  // above it. With 40 as the highest UID, asking from 41 means 40:41 and returns 40; it is dropped
  // here and the result is empty.
  uids.erase(std::remove_if(uids.begin(), uids.end(), [&](uint32_t u) { return u < first; }),
             uids.end());
  return uids;
}

// NOOP does nothing itself, but gives the server the occasion to report new and removed messages.
void TImapClient::Sync() {
  const int r = mailimap_noop(Session);
  if (!Worked(r)) Fail(r, Tr("asking for news of the folder"));
}

std::vector<uint32_t> TImapClient::Present(const std::vector<uint32_t>& uids) {
  // IMAP has no way to write an empty set, so nothing is asked. Otherwise release hands the set to
  // the key, which Search frees.
  if (uids.empty()) return {};
  return Search(mailimap_search_key_new_uid(SetOf(uids).release()));
}

// Runs UID FETCH of these attributes for uids (sorted, not empty); the answers, ours and any
// others the server adds, are the caller's to sort out.
clist* TImapClient::UidFetch(const std::vector<uint32_t>& uids,
                             std::initializer_list<mailimap_fetch_att*> atts) {
  TSet set = SetOf(uids);
  TFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
  // type takes over each attribute and frees it with itself; the caller of UidFetch must not free
  // them.
  for (mailimap_fetch_att* att : atts) mailimap_fetch_type_new_fetch_att_list_add(type.get(), att);
  clist* raw = nullptr;
  const int r = mailimap_uid_fetch(Session, set.get(), type.get(), &raw);
  if (!Worked(r)) {
    // Answers may have arrived before the failure. They are freed first because Fail throws, and
    // no TFetchList holds them yet. On success the caller becomes the owner.
    if (raw != nullptr) mailimap_fetch_list_free(raw);
    Fail(r, TrFormat("fetching message %u", static_cast<unsigned>(uids.front())));
  }
  return raw;
}

std::vector<std::pair<uint32_t, std::vector<std::string>>> TImapClient::OtherPartTypes(
    std::vector<uint32_t> uids) {
  std::vector<std::pair<uint32_t, std::vector<std::string>>> found;
  if (uids.empty()) return found;
  std::sort(uids.begin(), uids.end());
  const TFetchList list(
      UidFetch(uids, {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_bodystructure()}));
  for (clistiter* it = clist_begin(list.get()); it != nullptr; it = clist_next(it)) {
    const auto* att = static_cast<const mailimap_msg_att*>(clist_content(it));
    // IMAP has no UID 0, so an answer that brings no UID keeps 0 and is sorted out below.
    uint32_t uid = 0;
    std::vector<std::string> types;
    for (clistiter* i = clist_begin(att->att_list); i != nullptr; i = clist_next(i)) {
      const auto* item = static_cast<const mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
      if (st->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE)
        AddOtherTypes(st->att_data.att_bodystructure, &types);
    }
    // The binary search relies on the sorting above. A message made of text parts alone still gets
    // an entry, with an empty list of types.
    if (std::binary_search(uids.begin(), uids.end(), uid))
      found.emplace_back(uid, std::move(types));
  }
  return found;
}

std::optional<TImapMessage> TImapClient::Fetch(uint32_t uid) {
  // A UID that no longer exists is no error in IMAP: the server just leaves it out, and the result
  // is nullopt.
  std::vector<TImapMessage> found = Fetch(std::vector<uint32_t>{uid});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<TImapMessage> TImapClient::Fetch(std::vector<uint32_t> uids) {
  std::vector<TImapMessage> found;
  if (uids.empty()) return found;
  std::sort(uids.begin(), uids.end());
  // The body is fetched with PEEK so that reading does not set \Seen on the user's message; the
  // empty section asks for the whole message, headers included.
  const TFetchList list(
      UidFetch(uids, {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                      mailimap_fetch_att_new_internaldate(),
                      mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr))}));
  // A server may add answers about other messages (their flags changed): only ours count.
  for (clistiter* it = clist_begin(list.get()); it != nullptr; it = clist_next(it)) {
    const auto* att = static_cast<const mailimap_msg_att*>(clist_content(it));
    TImapMessage m;
    bool hasBody = false;
    for (clistiter* i = clist_begin(att->att_list); i != nullptr; i = clist_next(i)) {
      const auto* item = static_cast<const mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) ReadFlags(item->att_data.att_dyn, &m);
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC)
        ReadStatic(item->att_data.att_static, &m, &hasBody);
    }
    // An answer that only reports changed flags has no body and is dropped, as is one for a UID
    // not asked for. If two answers with a body name the same UID, the first is kept. Messages
    // come in the server's order, so callers should match them by Uid, not by position.
    if (hasBody && std::binary_search(uids.begin(), uids.end(), m.Uid) &&
        std::none_of(found.begin(), found.end(),
                     [&](const TImapMessage& f) { return f.Uid == m.Uid; }))
      found.push_back(std::move(m));
  }
  return found;
}

uint32_t TImapClient::Append(const std::string& folder, std::string_view bytes,
                             const std::vector<std::string>& flags, const TImapDate& date) {
  TFlagList list(mailimap_flag_list_new_empty());
  // \Recent is left out because only the server may set it. The list takes over the flags that
  // NewFlag makes.
  for (const std::string& f : flags)
    if (f != "\\Recent") mailimap_flag_list_add(list.get(), NewFlag(f));
  // Without a date the server would stamp the message with the time of storing, and the copy would
  // seem to have arrived now.
  TDateTime when(mailimap_date_time_new(date.Day, date.Month, date.Year, date.Hour, date.Minute,
                                        date.Second, date.Zone));
  const std::string name = ToServerName(folder);
  uint32_t validity = 0, uid = 0;
  // Only the UIDPLUS form reports the UID given to the new message. With a plain APPEND uid stays
  // 0, which tells the caller that the UID is unknown and must be found another way, for example
  // with SearchHeader.
  const int r = HasUidPlus()
                    ? mailimap_uidplus_append(Session, name.c_str(), list.get(), when.get(),
                                              bytes.data(), bytes.size(), &validity, &uid)
                    : mailimap_append(Session, name.c_str(), list.get(), when.get(), bytes.data(),
                                      bytes.size());
  if (!Worked(r)) Fail(r, TrFormat("storing a message in \"%s\"", folder.c_str()));
  return uid;
}

void TImapClient::MarkDeleted(const std::vector<uint32_t>& uids) {
  if (uids.empty()) return;
  TSet set = SetOf(uids);
  mailimap_flag_list* list = mailimap_flag_list_new_empty();
  mailimap_flag_list_add(list, mailimap_flag_new_deleted());
  // Adds the flag to those a message already has instead of replacing them; the silent form asks
  // the server not to send the new flags back. att takes over list, so freeing att below frees
  // both, and this happens before Fail can throw.
  mailimap_store_att_flags* att = mailimap_store_att_flags_new_add_flags_silent(list);
  const int r = mailimap_uid_store(Session, set.get(), att);
  mailimap_store_att_flags_free(att);
  if (!Worked(r))
    Fail(r, TrFormat("marking message %u as deleted", static_cast<unsigned>(uids.front())));
}

// UID EXPUNGE removes a message only if it is listed here and also marked \Deleted, so MarkDeleted
// comes first. Messages that someone else marked stay, which a plain EXPUNGE would not ensure. The
// command belongs to UIDPLUS and this is not checked here: callers ask HasUidPlus beforehand.
void TImapClient::ExpungeUids(const std::vector<uint32_t>& uids) {
  if (uids.empty()) return;
  TSet set = SetOf(uids);
  const int r = mailimap_uid_expunge(Session, set.get());
  if (!Worked(r)) Fail(r, TrFormat("removing message %u", static_cast<unsigned>(uids.front())));
}

void TImapClient::Logout() {
  // The result is ignored on purpose: at this point a failed goodbye changes nothing for the work
  // already done. The session object itself is freed by the destructor or the next Connect.
  if (Session != nullptr) (void)mailimap_logout(Session);
}

}  // namespace cm
