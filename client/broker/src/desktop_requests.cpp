/*
 * Carries out what a page asks of the desktop: uploads, printing and notifications. Uploads and
 * prints first show a dialog on the UI thread through on_ui, which blocks the calling thread until
 * the person answers or the session stops. What was chosen is then kept under a fresh id in
 * uploads_ or prints_, and a later request must name that id to finish the work. The files
 * themselves pass through the session's run folder, which the window can change, so folders below
 * it are opened by descriptor without following links. A method either sends its reply or throws
 * the sentence to report.
 */
#include "desktop_requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "dispatch.hpp"
#include "downloads.hpp"
#include "tc/messages.hpp"
#include "tc/settings.hpp"
#include "tc/unique_fd.hpp"
#include "tc/url.hpp"
#include "upload_copies.hpp"

namespace tc::broker {
namespace {

constexpr char hand_over_failed[] = "Could not hand the files to the page.";
constexpr std::size_t max_accepted_types = 32;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A MIME type as a page's accept attribute gives it ("image/png", "image/*").
bool is_mime_type(const std::string& text) {
  // Both sides of the first slash must be non-empty, so "image", "/png" and "image/" are all
  // refused.
  const auto slash = text.find('/');
  if (text.size() > 127 || slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ||
                       c == '_' || (c == '*' && i == text.size() - 1 && i == slash + 1) || i == slash;
    if (!plain) return false;
  }
  return true;
}

// The page's accepted types, when they make a filter; none otherwise.
std::vector<std::string> accepted_types(const std::string& lines) {
  std::vector<std::string> types;
  std::size_t start = 0;
  while (start < lines.size()) {
    // For the last line find returns npos, which min turns into the text's size; start then passes
    // the end and the loop stops.
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const std::string type = lines.substr(start, end - start);
    if (!type.empty()) {
      // One malformed type, or a 33rd one, drops the whole filter rather than that entry, since a
      // partial filter would hide files the page does accept.
      if (!is_mime_type(type) || types.size() == max_accepted_types) return {};
      types.push_back(type);
    }
    start = end + 1;
  }
  return types;
}

// The window's uploads folder of that name, by descriptor: the session's
// folder is the window's to change, so no link is followed below it.
UniqueFd open_uploads_folder(const std::filesystem::path& run_folder, const std::string& name) {
  // The name becomes a path component below, so it is checked before any folder is opened.
  if (!is_upload_name(name)) fail(invalid_session_request);
  const UniqueFd run(::open(run_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run) fail(hand_over_failed);
  const UniqueFd uploads(::openat(run.get(), uploads_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!uploads) fail(hand_over_failed);
  UniqueFd folder(::openat(uploads.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail(hand_over_failed);
  return folder;
}

// Removes a staging file of the window's, by descriptor.
void remove_staged(const std::filesystem::path& staging) {
  // Clean-up by best effort: when a folder cannot be opened the file simply stays, and nothing is
  // thrown, because the destructor in end_print calls this. unlinkat removes the name itself, so a
  // link put there goes without its target being touched.
  const UniqueFd run(::open(staging.parent_path().parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run) return;
  const UniqueFd folder(
      ::openat(run.get(), staging.parent_path().filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) ::unlinkat(folder.get(), staging.filename().c_str(), 0);
}

std::string cut_text(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

// ---------------------------------------------------------------- uploads

void DesktopRequests::choose_files(const Packet& request) {
  const std::string& folder = request.parts[0];
  const std::string& what = request.parts[1];
  if (!is_upload_name(folder) || (what != "file" && what != "files" && what != "folder"))
    fail(invalid_session_request);
  // Checked before the dialog opens, so the person does not choose files that would then be
  // refused.
  if (uploads_.size() >= max_live_uploads) fail("Too many uploads are open. Close some pages first.");
  ui::OpenDialogSpec spec;
  spec.folder = what == "folder";
  spec.multiple = what == "files";
  spec.title = spec.folder     ? "Choose a folder to upload \u2014 Tovel Cove"
               : spec.multiple ? "Choose files to upload \u2014 Tovel Cove"
                               : "Choose a file to upload \u2014 Tovel Cove";
  spec.mime_types = accepted_types(request.parts[2]);
  spec.filter_name = "Files this page accepts";
  // The spec is captured by value because on_ui can give up and unwind this frame while the posted
  // body is still to run or running.
  const std::vector<std::string> chosen = on_ui<std::vector<std::string>>(
      {&host_.stop_flag()}, [spec](std::function<void(std::vector<std::string>)> done) {
        ui_backend().open_files_dialog(nullptr, spec, std::move(done));
      });
  // A cancelled dialog is a normal answer: the same kind comes back with no fields.
  if (chosen.empty()) {
    host_.send(Packet{kind_of(Message::ChooseFiles), request.id, {}});
    return;
  }
  const UniqueFd uploads = open_uploads_folder(host_.run_folder(), folder);
  const std::string id = create_identifier();
  const std::vector<std::string> made =
      copy_for_upload(uploads.get(), id, std::vector<std::filesystem::path>(chosen.begin(), chosen.end()), spec.folder);
  const std::string upload = folder + "/" + id;
  // Recorded only once the copies are made, so a copy that throws leaves no entry counting towards
  // the limit.
  uploads_.insert(upload);
  // The first field is the name to give back to end_upload; the paths of the copies follow it.
  std::vector<std::string> reply = {upload};
  const auto place = host_.run_folder() / uploads_folder_name / folder / id;
  for (const std::string& path : made) reply.push_back((place / path).string());
  host_.send(Packet{kind_of(Message::ChooseFiles), request.id, std::move(reply)});
}

void DesktopRequests::end_upload(const Packet& request) {
  const std::string& upload = request.parts[0];
  // Only a name that choose_files handed out gets past this lookup, so the slash searched for next
  // is sure to be there and the text after it is an id made here.
  const auto found = uploads_.find(upload);
  if (found == uploads_.end()) fail("Unknown upload.");
  const auto slash = upload.find('/');
  const UniqueFd folder = open_uploads_folder(host_.run_folder(), upload.substr(0, slash));
  // The entry goes before the copies do: a removal that fails is reported, but the same upload
  // cannot be ended again.
  uploads_.erase(found);
  if (!remove_tree_at(folder.get(), upload.substr(slash + 1))) fail("Could not remove the copies of the uploaded files.");
  host_.send(Packet{kind_of(Message::Ok), request.id, {}});
}

// ---------------------------------------------------------------- printing

namespace {

std::filesystem::path print_staging(const std::filesystem::path& run_folder, const std::string& id,
                                    const ui::PrintChoice& choice) {
  // The window writes what it draws where it writes its downloads.
  return run_folder / "Downloads" / (id + "." + choice.format);
}

}  // namespace

void DesktopRequests::begin_print(const Packet& request) {
  if (prints_.size() >= max_pending_prints) fail("Too many pages are being printed.");
  ui::PrintDialogSpec spec;
  spec.title = "Print \u2014 Tovel Cove";
  spec.document = cut_text(request.parts[0], 200);
  const std::optional<ui::PrintChoice> choice = on_ui<std::optional<ui::PrintChoice>>(
      {&host_.stop_flag()}, [spec](std::function<void(std::optional<ui::PrintChoice>)> done) {
        ui_backend().print_dialog(nullptr, spec, std::move(done));
      });
  if (!choice) {
    host_.send(Packet{kind_of(Message::PrintBegin), request.id, {}});
    return;
  }
  if (choice->format != "pdf" && choice->format != "ps" && choice->format != "svg") {
    // The dialog may already have made a print job for this choice; it is dropped on the UI
    // thread, as no print id will exist to end it by.
    if (choice->job) {
      const int job = choice->job;
      post_to_ui([job] { ui_backend().drop_print_job(job); });
    }
    fail("This printer takes neither PDF nor PostScript documents.");
  }
  // A choice needs somewhere to go: a job for a printer, or a file when the job is 0.
  if (!choice->job && choice->file.empty()) fail("Choose a file on this computer to print to.");
  const std::string id = create_identifier();
  const auto staging = print_staging(host_.run_folder(), id, *choice);
  prints_[id] = *choice;
  host_.send(Packet{kind_of(Message::PrintBegin), request.id, {id, staging.string(), choice->settings, choice->format}});
}

void DesktopRequests::end_print(const Packet& request, bool drawn) {
  const auto found = prints_.find(request.parts[0]);
  if (found == prints_.end()) fail("Unknown print.");
  // Copied, and the staging path worked out, before the erase below destroys the map entry that
  // found points to.
  const ui::PrintChoice choice = found->second;
  const auto staging = print_staging(host_.run_folder(), found->first, choice);
  prints_.erase(found);
  // Runs on every way out, thrown or returned: the staged file is removed, and a job still held
  // here is dropped. Setting job to 0 hands that duty on.
  struct Cleanup {
    std::filesystem::path staging;
    int job;
    ~Cleanup() {
      remove_staged(staging);
      if (job) post_to_ui([job = job] { ui_backend().drop_print_job(job); });
    }
  } cleanup{staging, choice.job};
  // PrintFailed ends here; the cleanup does the rest.
  if (!drawn) return host_.send(Packet{kind_of(Message::Ok), request.id, {}});

  const UniqueFd source = open_staged_file(staging);
  if (!choice.file.empty()) {
    try {
      save_copy(source.get(), choice.file, false);
    } catch (const std::exception&) {
      fail("Could not save the printed page to the file chosen.");
    }
    return host_.send(Packet{kind_of(Message::Ok), request.id, {}});
  }
  cleanup.job = 0;  // sent: the job is used up either way
  // The UI thread's own descriptor: it outlives this thread's if the run ends first.
  auto own = std::make_shared<UniqueFd>(::dup(source.get()));
  if (!*own) fail("The printer did not take the page: the document could not be read.");
  // The printer's answer is a sentence: empty means it took the document, anything else is passed
  // on as the reason.
  const std::string error = on_ui<std::string>(
      {&host_.stop_flag()}, [job = choice.job, own](std::function<void(std::string)> done) {
        ui_backend().send_to_printer(job, own->get(), std::move(done));
      });
  if (!error.empty()) fail("The printer did not take the page: " + error);
  host_.send(Packet{kind_of(Message::Ok), request.id, {}});
}

// ---------------------------------------------------------------- notifications

void DesktopRequests::show_notification(const Packet& request) {
  // No fields asks only whether notifications can be shown; three fields are the title, the text
  // and the page's address, of which just the host is shown.
  if (request.id == 0 || (!request.parts.empty() && request.parts.size() != 3)) fail(invalid_session_request);
  if (request.parts.empty()) {
    check_desktop_notifications();
  } else {
    std::string host;
    try {
      host = parse_url(request.parts[2]).host;
    } catch (const std::exception&) {
      host.clear();
    }
    show_desktop_notification(cut_text(request.parts[0], 256), cut_text(request.parts[1], 4096), host);
  }
  host_.send(Packet{kind_of(Message::Ok), request.id, {}});
}

}  // namespace tc::broker
