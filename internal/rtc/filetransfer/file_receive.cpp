// The receiving half of fileTransport: the channel's message handler, the
// entries written beside their targets, and the requests served for the
// peer.
#include <thread>

#include "internal/base/ascii.h"
#include "internal/rtc/filetransfer/file_transport.h"
#include "internal/rtc/filetransfer/file_transport_parts.h"
#include "internal/rtc/filetransfer/local_files.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace velto::rtc::filetransfer {

// Handles what arrives on the file channel and writes incoming transfers to disk. Each entry of a
// transfer is opened by a start message, filled by binary chunks and closed by a done message, one
// entry at a time until the announced number is reached. The state lives in incoming_, keyed by
// the hashed transfer ID, while pulls_ holds the transfers this side asked for; both are used
// under mu_. Progress records and replies are built under the lock but sent after it is released.
// Listing and pull requests are served away from the handler, through post or a thread.
void fileTransport::receive(const DataChannelMessage& message) {
  if (ctx_.IsDone()) return;
  if (message.binary) {
    receiveChunk(message.data);
  } else {
    receiveText(message.text());
  }
}

void fileTransport::receiveText(std::string_view text) {
  if (text.size() > kMaxFileMessageBytes) return;
  base::Result<FileMessage> decoded = DecodeFileMessage(text);
  if (!decoded.ok()) return;
  FileMessage& message = *decoded;
  const std::string& type = message.Type;
  if (type == kTypeList) {
    serveList(message);
  } else if (type == kTypeStart) {
    // Set only when the refused start belonged to a pull of this side; other refusals are just
    // acknowledged, without a progress record.
    std::optional<FileProgress> ended;
    if (base::Error err = startReceive(message, ended)) {
      FileMessage ack;
      ack.Type = kTypeAck;
      ack.TransferID = message.TransferID;
      ack.Error = err.Message();
      reply(std::move(ack));
      if (ended) emit(*ended);
    }
  } else if (type == kTypeDone) {
    FinishResult result = finishReceive(message);
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = message.TransferID;
    ack.OK = !result.err;
    if (result.err) {
      ack.Error = result.err.Message();
    } else {
      ack.SavedPath = result.savedPath;
    }
    reply(std::move(ack));
    if (result.record) emit(*result.record);
  } else if (type == kTypeAck) {
    onAck(message);
  } else if (type == kTypeListResponse) {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(message.ReqID); it != lists_.end()) {
      // The type reference points into message, so nothing may read it after this move. A response
      // whose request ID nobody waits for is dropped.
      it->second->tryPush(std::move(message));
    }
  } else if (type == kTypePull) {
    servePull(message);
  } else if (type == kTypeCancel) {
    cancelTransfer(message.TransferID, false);
  }
}

void fileTransport::receiveChunk(std::span<const uint8_t> data) {
  // A length outside the record's bounds ("invalid file chunk length") is
  // not a chunk of any transfer.
  if (data.size() < kMinChunkRecordBytes || data.size() > kMaxChunkRecordBytes) return;
  TransferKey key;
  std::copy_n(data.begin(), key.size(), key.begin());
  std::span<const uint8_t> payload = data.subspan(key.size());
  FileProgress record;
  base::Error err;
  {
    // Held from the lookup through the write, because in refers to an object that another thread
    // could otherwise drop from the map meanwhile.
    std::lock_guard lock(mu_);
    auto it = incoming_.find(key);
    // Chunks still on their way after a transfer was dropped end here unanswered, so one failure
    // brings one error acknowledgement and not one per chunk.
    if (it == incoming_.end()) return;
    fileReceive& in = *it->second;
    // Compares with what is left instead of adding to received. With size 20,000 and 15,000
    // received, a payload of 5,000 fits and one of 5,001 ends the transfer.
    if (in.active && !in.isDir && in.file &&
        static_cast<int64_t>(payload.size()) <= in.size - in.received) {
      err = in.file->Write(payload);
      // Digest and count advance only after a successful write, so both describe the bytes that
      // were written.
      if (!err) {
        in.digest.Update(payload);
        in.received += static_cast<int64_t>(payload.size());
      }
    } else {
      err = base::MakeError("unexpected or oversized file chunk");
    }
    // Taken before dropIncoming below, which destroys the object in refers to.
    record = in.progress();
    if (err) {
      record.Done = true;
      record.Error = err.Message();
      dropIncoming(key);
    }
  }
  emit(record);
  if (err) {
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = record.TransferID;
    ack.Error = err.Message();
    reply(std::move(ack));
  }
}

// Opens the entry under mu_. For a transfer this side didn't pull, the error goes straight back;
// for a pull, a failure also removes the pull and fills ended with its final progress record,
// which the caller emits once the lock is gone.
base::Error fileTransport::startReceive(const FileMessage& message,
                                        std::optional<FileProgress>& ended) {
  std::lock_guard lock(mu_);
  const std::string& id = message.TransferID;
  if (!pulls_.contains(id)) return openEntry(message);
  TransferKey key = FileTransferKey(id);
  // Progress is saved up front because openEntry may drop the transfer itself when it fails,
  // leaving nothing to report from.
  std::optional<FileProgress> before;
  if (auto it = incoming_.find(key); it != incoming_.end() && it->second->id == id) {
    before = it->second->progress();
  }
  base::Error err = openEntry(message);
  if (!err) return err;
  // Whatever the peer sends that this side cannot take ends the pull here,
  // with its reason, rather than leave it waiting for the peer's cancel.
  if (auto it = incoming_.find(key); it != incoming_.end() && it->second->id == id) {
    // Still present when openEntry refused early, for example over bad metadata or a bad path,
    // before it reached the existing transfer.
    before = it->second->progress();
    dropIncoming(key);
  }
  // The pull failed on its first entry, so there is no progress yet and only the ID and direction
  // can be filled in.
  if (!before) {
    before = FileProgress{};
    before->TransferID = id;
    before->Direction = "receive";
  }
  before->Done = true;
  before->Error = err.Message();
  ended = std::move(before);
  // dropIncoming removes the pull only if an incoming transfer exists; this covers a pull that
  // never got one. Erasing twice does no harm.
  pulls_.erase(id);
  return err;
}

// Runs under the mu_ lock of startReceive. The first entry of an ID creates the transfer and fixes
// its folder and totals; later entries must agree with those. Once the transfer exists, a failure
// drops it whole, not just the entry.
base::Error fileTransport::openEntry(const FileMessage& message) {
  if (!validTransferID(message.TransferID) || message.Size < 0 ||
      message.TotalBytes < message.Size || message.TotalFiles < 1 ||
      message.TotalFiles > kMaxTransferEntries || (message.IsDir && message.Size != 0)) {
    return base::MakeError("invalid transfer metadata");
  }
  base::Result<std::string> relative = validateRelative(message.RelPath);
  if (!relative.ok()) return relative.error();

  if (closed_) return base::ContextCanceled();
  TransferKey key = FileTransferKey(message.TransferID);
  auto it = incoming_.find(key);
  if (it == incoming_.end()) {
    auto pulled = pulls_.find(message.TransferID);
    // With serving switched off, only transfers this side pulled may come in.
    if (!settings_.servePeer && pulled == pulls_.end()) return errRefused();
    // Counted only for new transfers, so reaching the limit doesn't stop further entries of those
    // already running.
    if (incoming_.size() >= kMaxIncomingTransfers) {
      return base::MakeError("too many incoming transfers");
    }
    // A pull goes to the folder noted when it was requested; the DestDir in the peer's message
    // counts only for transfers the peer began.
    base::Result<std::string> base =
        resolveDestination(pulled != pulls_.end() ? pulled->second.folder : message.DestDir);
    if (!base.ok()) return base.error();
    base::Result<FolderHandle> folder = openFolder(*base);
    if (!folder.ok()) return folder.error();
    auto in = std::make_unique<fileReceive>();
    in->id = message.TransferID;
    // The top component names the whole transfer: docs/a/b.txt shows as docs.
    in->name = splitRelative(*relative).front();
    in->basePath = *base;
    in->base = std::move(folder).value();
    in->totalFiles = message.TotalFiles;
    in->totalBytes = message.TotalBytes;
    if (pulled != pulls_.end()) {
      in->pulled = true;
      in->pulledName = pulled->second.name;
    }
    it = incoming_.emplace(key, std::move(in)).first;
  }
  fileReceive& in = *it->second;
  // An entry must be finished before the next starts, and the sizes may not exceed the total: with
  // totalBytes 100 and 60 completed, a size of 50 fails as 60 > 50. The difference can't go
  // negative, since Size was checked against TotalBytes above.
  if (in.id != message.TransferID || in.active || in.totalFiles != message.TotalFiles ||
      in.totalBytes != message.TotalBytes || in.completedBytes > in.totalBytes - message.Size) {
    dropIncoming(key);
    return base::MakeError("inconsistent transfer metadata");
  }
  std::vector<std::string> components = splitRelative(*relative);
  if (in.pulled) {
    // May rewrite the first component, so it has to run before the target is worked out.
    if (base::Error err = placePulled(in, components, message)) {
      dropIncoming(key);
      return err;
    }
  }
  base::Result<Target> target = safeTarget(in.base, in.basePath, components, message.IsDir);
  if (!target.ok()) {
    dropIncoming(key);
    return target.error();
  }
  // Kept as the peer sent it, since the done message is matched against this text; components may
  // already carry a different local name.
  in.relative = message.RelPath;
  in.components = std::move(components);
  in.size = message.Size;
  in.received = 0;
  in.isDir = message.IsDir;
  in.active = true;
  in.file.reset();
  if (!in.isDir) {
    // A receiver that died left its temporary files behind: each folder
    // written into is cleared of old ones once.
    std::string folder = target->path.substr(0, target->path.size() - target->name.size());
    if (swept_.size() < kMaxSweptFolders && swept_.insert(folder).second) sweepStaleParts(*target);
    base::Result<std::unique_ptr<PartFile>> file = PartFile::Create(*target);
    if (!file.ok()) {
      dropIncoming(key);
      return file.error();
    }
    in.file = std::move(file).value();
    in.digest.HexFinal();  // starts a fresh digest
  }
  in.target = std::move(target).value();
  return {};
}

// Holds a pulled entry to the item that was asked for and maps it to the local name. If docs had
// to be created as docs2, the later entry docs/a.txt becomes docs2/a.txt. The caller drops the
// transfer on error.
base::Error fileTransport::placePulled(fileReceive& in, std::vector<std::string>& components,
                                       const FileMessage& message) {
  static const base::Error outside = base::Error::New("pulled entry outside the requested item");
  if (components.front() != in.pulledName) return outside;
  if (in.completedFiles == 0) {
    // The item itself comes first; a file is all there is of it.
    if (components.size() != 1) return outside;
    if (!message.IsDir) {
      if (message.TotalFiles != 1) return base::MakeError("inconsistent transfer metadata");
      return {};  // its free name is taken when it is complete
    }
    base::Result<std::string> made = createNewFolder(in.base, in.basePath, in.pulledName);
    if (!made.ok()) return made.error();
    in.savedName = *made;
    in.name = *made;
  } else if (components.size() < 2 || in.savedName.empty()) {
    return outside;
  }
  components.front() = in.savedName;
  return {};
}

// Closes the active entry: checks it against the done message, moves a file to its final name,
// then updates the totals. The result carries what the caller acknowledges and emits. An unknown
// ID gives an error without a progress record.
fileTransport::FinishResult fileTransport::finishReceive(const FileMessage& message) {
  FinishResult result;
  std::lock_guard lock(mu_);
  TransferKey key = FileTransferKey(message.TransferID);
  auto it = incoming_.find(key);
  if (it == incoming_.end() || it->second->id != message.TransferID) {
    result.err = base::MakeError("unknown transfer");
    return result;
  }
  fileReceive& in = *it->second;
  // Copies the progress before dropping the transfer; after fail has run, in is gone and must not
  // be touched. The move is needed because result is captured by reference and would otherwise be
  // copied.
  auto fail = [&](base::Error err) {
    FileProgress record = in.progress();
    record.Done = true;
    record.Error = err.Message();
    result.record = std::move(record);
    result.err = std::move(err);
    dropIncoming(key);
    return std::move(result);
  };
  // A file of 20,000 bytes whose done message comes after a single chunk of 15,000 stops here, as
  // does a done message naming another path.
  if (!in.active || in.relative != message.RelPath || in.received != in.size) {
    return fail(base::MakeError("incomplete transfer"));
  }
  if (!in.isDir) {
    // Compared without regard to case, so upper-case hex from the peer matches as well.
    if (!base::EqualFold(in.digest.HexFinal(), message.SHA256)) {
      return fail(base::MakeError("file SHA-256 mismatch"));
    }
    base::Result<std::string> relative = validateRelative(in.relative);
    if (!relative.ok()) return fail(relative.error());
    // Walked again from the destination: a folder on the way that became a
    // link since the entry started is refused here.
    base::Result<Target> target = safeTarget(in.base, in.basePath, in.components, false);
    if (!target.ok()) return fail(target.error());
    // The count rises only further down, hence the + 1: the third of three files sees
    // completedFiles at 2.
    bool last = in.completedFiles + 1 == in.totalFiles;
    // What a send brings replaces what it names; what this side pulled
    // never replaces anything here.
    base::Result<std::string> saved =
        in.file->Commit(*target, last, in.pulled ? ExistingTarget::Keep : ExistingTarget::Replace);
    if (!saved.ok()) return fail(saved.error());
    in.file.reset();
    // Commit can settle on another name than the one asked for; the path reported to the peer has
    // to follow it.
    if (*saved != target->name) {
      in.target->path = target->path.substr(0, target->path.size() - target->name.size()) + *saved;
    }
    // A pulled single file gets its name only at this point, while a pulled folder got its own in
    // placePulled.
    if (in.pulled && in.components.size() == 1) {
      in.savedName = *saved;
      in.name = *saved;
    }
  }
  in.completedBytes += in.received;
  in.received = 0;
  in.active = false;
  in.completedFiles += 1;
  bool complete = in.completedFiles == in.totalFiles;
  // The start of each entry only guards against too much; this catches too little. Entries of 40
  // and 50 bytes under a total of 100 end in an error.
  if (complete && in.completedBytes != in.totalBytes) {
    return fail(base::MakeError("transfer total size mismatch"));
  }
  FileProgress record = in.progress();
  record.Done = complete;
  result.record = std::move(record);
  // Copied out before the drop below frees the target.
  result.savedPath = in.target ? in.target->path : "";
  if (complete) dropIncoming(key);
  return result;
}

// Passes the acknowledgement to whoever waits on that ID in acks_. If it reports an error for a
// pull of this side, the pull ends too, along with anything received for it, and the peer's reason
// goes into the final record.
void fileTransport::onAck(const FileMessage& message) {
  std::optional<FileProgress> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = acks_.find(message.TransferID); it != acks_.end()) it->second->tryPush(message);
    if (!message.OK && pulls_.contains(message.TransferID)) {
      TransferKey key = FileTransferKey(message.TransferID);
      if (auto in = incoming_.find(key); in != incoming_.end()) dropIncoming(key);
      pulls_.erase(message.TransferID);
      record = FileProgress{};
      record->TransferID = message.TransferID;
      record->Direction = "receive";
      record->Done = true;
      record->Error = message.Error;
    }
  }
  if (record) emit(*record);
}

void fileTransport::servePull(const FileMessage& message) {
  if (!validTransferID(message.TransferID)) return;
  if (!settings_.servePeer) {
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = message.TransferID;
    ack.Error = errRefused().Message();
    reply(std::move(ack));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Check and count share one lock, so two requests can't both take the last worker slot.
    if (closed_ || pullWorkers_ >= kMaxPullWorkers) return;
    ++pullWorkers_;
    wg_.Add();
  }
  // The worker keeps the transport alive until it has uncounted itself.
  std::thread([self = shared_from_this(), message] {
    // An exception leaving a thread's function would end the whole process.
    try {
      if (base::Error err =
              self->sendPaths(self->ctx_, message.TransferID, {message.SrcPath}, message.DestDir)) {
        FileMessage ack;
        ack.Type = kTypeAck;
        ack.TransferID = message.TransferID;
        ack.Error = err.Message();
        (void)self->sendJSON(self->ctx_, ack);
      }
    } catch (...) {
      // Out of memory in a pull: it ends; the peer's wait ends it there.
    }
    {
      // Uncounted before Done, so whoever waits on wg_ finds the count already lowered.
      std::lock_guard lock(self->mu_);
      --self->pullWorkers_;
    }
    self->wg_.Done();
  }).detach();
}

void fileTransport::serveList(const FileMessage& message) {
  // Request ID and path are copied into the task, as the decoded message belongs to receiveText
  // and may be gone when it runs.
  post([this, reqID = message.ReqID, path = message.Path] {
    FileMessage response;
    response.Type = kTypeListResponse;
    response.ReqID = reqID;
    if (!settings_.servePeer) {
      response.Error = errRefused().Message();
    } else {
      std::string absolute;
      base::Result<Listing> listing = listDirectory(path, &absolute);
      if (listing.ok()) {
        response.Path = listing->path;
        response.Entries = std::move(listing->entries);
      } else {
        response.Path = absolute;
        response.Error = listing.error().Message();
      }
    }
    base::Error err = sendJSON(ctx_, response);
    // Encoded again to tell an oversized listing from other send failures; only the oversized one
    // is worth a second, shorter answer.
    if (err && EncodeFileMessage(response).size() > kMaxFileMessageBytes) {
      // Too many long names for one message: say so rather than leave the
      // peer waiting for a listing that never comes.
      response.Entries.clear();
      response.Error = err.Message();
      err = sendJSON(ctx_, response);
    }
  });
}

// Takes the first folder known: the one named, then the configured one, then the default. Having
// none is an error.
base::Result<std::string> fileTransport::resolveDestination(const std::string& destDir) {
  std::string folder = destDir;
  if (folder.empty() || folder == kActiveExplorer) {
    // This desktop has no shell window whose folder could be meant: the
    // configured folder, else the default one.
    folder = settings_.destination ? settings_.destination() : "";
    if (folder.empty()) folder = defaultTransferDir();
    if (folder.empty()) {
      return base::Errorf("create transfer destination: %w",
                          base::MakeError("no home folder is known"));
    }
  }
  return prepareDestination(folder);
}

// The callers here hold mu_. Frees the transfer with its open file, so references into it are dead
// afterwards. An absent key does nothing, which lets error paths drop without checking first.
void fileTransport::dropIncoming(const TransferKey& key) {
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  // A pull this side asked for ends with its incoming transfer.
  pulls_.erase(it->second->id);
  incoming_.erase(it);
}

}  // namespace velto::rtc::filetransfer
