// Runs in Thunderbird's chrome context (through marionette.py, after probe_common.js) and reports
// what Thunderbird itself makes of the IMAP account of the profile: the folders it finds on the
// server, the messages of the folders asked for as its database has them once they are
// downloaded for offline use, and what its own OpenPGP code decrypts of each.
// args: [armoured secret key, the test CA (PEM), the account's password, folder names ("/"
// between levels), seconds for each step on the network]
const [secretKey, caPem, password, folderNames, stepSeconds] = args;

const report = {};
report.secretKeys = await importSecretKey(secretKey);

const { setTimeout, clearTimeout } = ChromeUtils.importESModule(
  "resource://gre/modules/Timer.sys.mjs");

// A step that does not end in time fails with its name instead of running into the script's
// own limit without a word.
function within(what, promise) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${stepSeconds} s`)),
                       stepSeconds * 1000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// --- Trust and password, as a user gives them: the test CA as an authority for servers, the
// password in the login manager under the origin Thunderbird looks it up with.
const certDb = Cc["@mozilla.org/security/x509certdb;1"].getService(Ci.nsIX509CertDB);
certDb.addCertFromBase64(caPem.replace(/-----[^-]+-----|\s/g, ""), "C,,");

const server = MailServices.accounts.accounts
  .map(a => a.incomingServer)
  .find(s => s && s.type == "imap");
if (!server) {
  throw new Error("the profile has no IMAP account");
}
const origin = `imap://${server.hostname}`;
const login = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
login.init(origin, null, origin, server.username, password, "", "");
await Services.logins.addLoginAsync(login);

// --- Folders: what the server lists, as the folder pane would find it.
const root = server.rootFolder;
await within("listing the server's folders", urlDone("listing the server's folders",
  l => MailServices.imap.discoverAllFolders(root, l, null)));
report.folders = root.descendants.map(f => f.URI.slice(root.URI.length + 1));

function folderNamed(name) {
  const uri = root.URI + "/" + name.split("/").map(encodeURIComponent).join("/");
  const folder = root.descendants.find(f => f.URI == uri);
  if (!folder) {
    throw new Error(`no folder ${name} (${report.folders})`);
  }
  return folder;
}

// Has every message of the folder copied into its offline store, as "Download Now" does, and
// waits until each carries the Offline flag.
async function downloadForOffline(folder) {
  const hdrs = () => [...folder.msgDatabase.enumerateMessages()];
  const missing = () => hdrs().filter(h => !(h.flags & Ci.nsMsgMessageFlags.Offline));
  folder.downloadMessagesForOffline(missing(), null);
  while (missing().length) {
    await new Promise(resolve => setTimeout(resolve, 50));
  }
}

// --- Messages: headers, then every message into the offline store, then read from there.
report.important = MailServices.tags.getTagForKey("$label1");
report.byFolder = {};
for (const name of folderNames) {
  const folder = folderNamed(name);
  await within(`updating ${name}`, urlDone(`updating ${name}`,
    l => folder.QueryInterface(Ci.nsIMsgImapMailFolder).updateFolderWithListener(null, l)));
  await within(`downloading ${name}`, downloadForOffline(folder));
  const messages = [];
  for (const hdr of folder.msgDatabase.enumerateMessages()) {
    const { entry } = await within(`reading ${hdr.messageId}`, readMessage(hdr));
    messages.push(Object.assign(entry, {
      subject: hdr.mime2DecodedSubject,
      flags: hdr.flags,
      keywords: hdr.getStringProperty("keywords"),
    }));
  }
  report.byFolder[name] = messages;
}
return report;
