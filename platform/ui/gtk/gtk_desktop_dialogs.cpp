// The desktop's open dialog and its print dialog and printers: what a
// program with the user's own rights shows for a page that asks for files or
// for printing.
#include "gtk_internal.hpp"

#include <gtk/gtkunixprint.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <utility>

namespace tc::ui::gtk {
namespace {

std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

// Jobs handed out for printers, until sent or dropped. UI thread only.
std::map<int, GtkPrintJob*>& print_jobs() {
  static std::map<int, GtkPrintJob*> jobs;
  return jobs;
}
int next_print_job = 1;

// What the person chose last in this run, offered again.
GtkPrintSettings* last_settings = nullptr;
GtkPageSetup* last_page_setup = nullptr;

// The file printer is GTK's own backend for printing to a file.
bool is_file_printer(GtkPrinter* printer) {
  GtkPrintBackend* backend = gtk_printer_get_backend(printer);
  return backend && g_str_equal(G_OBJECT_TYPE_NAME(backend), "GtkPrintBackendFile");
}

// A file name made of the document's name: no folder separators, no leading
// dot, not empty, and not longer than file systems allow.
std::string file_name_of(const std::string& document) {
  std::string name;
  for (const char c : document) {
    const auto byte = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) ? '_' : c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // Cut at a character boundary, leaving room for the extension.
  constexpr std::size_t limit = 200;
  if (name.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) name = "Page";
  return name;
}

// The folder printing to a file starts in: the one chosen last, else the
// documents folder, else home.
std::string output_folder() {
  if (last_settings) {
    if (const char* uri = gtk_print_settings_get(last_settings, GTK_PRINT_SETTINGS_OUTPUT_URI)) {
      if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        char* folder = g_path_get_dirname(path);
        std::string result = folder;
        g_free(folder);
        g_free(path);
        if (g_file_test(result.c_str(), G_FILE_TEST_IS_DIR)) return result;
      }
    }
  }
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
  return g_get_home_dir();
}

std::string key_file_text(GtkPrintSettings* settings, GtkPageSetup* page_setup) {
  GKeyFile* file = g_key_file_new();
  gtk_print_settings_to_key_file(settings, file, nullptr);
  gtk_page_setup_to_key_file(page_setup, file, nullptr);
  gsize length = 0;
  char* data = g_key_file_to_data(file, &length, nullptr);
  std::string text(data ? data : "", data ? length : 0);
  g_free(data);
  g_key_file_free(file);
  return text;
}

// The settings a printer's job draws its pages with, as the job's backend
// prepared them (the pages, copies and scale it leaves to the document and
// those it does itself), and the format the printer takes.
GtkPrintSettings* drawing_settings(GtkPrintJob* job, const char* format) {
  GtkPrintSettings* job_settings = gtk_print_job_get_settings(job);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer_lpi(settings, gtk_print_settings_get_printer_lpi(job_settings));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, format);
  int ranges = 0;
  GtkPageRange* page_ranges = gtk_print_job_get_page_ranges(job, &ranges);
  gtk_print_settings_set_page_ranges(settings, page_ranges, ranges);
  gtk_print_settings_set_print_pages(settings, gtk_print_job_get_pages(job));
  gtk_print_settings_set_number_up(settings, static_cast<int>(gtk_print_job_get_n_up(job)));
  gtk_print_settings_set_number_up_layout(settings, gtk_print_job_get_n_up_layout(job));
  gtk_print_settings_set_page_set(settings, gtk_print_job_get_page_set(job));
  gtk_print_settings_set_reverse(settings, gtk_print_job_get_reverse(job));
  gtk_print_settings_set_n_copies(settings, gtk_print_job_get_num_copies(job));
  gtk_print_settings_set_collate(settings, gtk_print_job_get_collate(job));
  gtk_print_settings_set_scale(settings, gtk_print_job_get_scale(job) * 100.0);
  return settings;
}

// Fills the choice from the dialog's answer.
void choose(GtkPrintUnixDialog* dialog, const std::string& document, PrintChoice& choice) {
  GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog);
  GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(dialog);
  GtkPageSetup* page_setup = gtk_print_unix_dialog_get_page_setup(dialog);
  if (!printer || !settings || !page_setup) {
    if (settings) g_object_unref(settings);
    return;
  }
  g_clear_object(&last_settings);
  g_clear_object(&last_page_setup);
  last_settings = gtk_print_settings_copy(settings);
  last_page_setup = gtk_page_setup_copy(page_setup);
  choice.printer = text_of(gtk_printer_get_name(printer));

  if (is_file_printer(printer)) {
    const char* format = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT);
    choice.format = format ? format : "pdf";
    if (const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI)) {
      if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        choice.file = path;
        g_free(path);
      }
    }
    // The file is the person's to know; the document is drawn elsewhere.
    gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    choice.settings = key_file_text(settings, page_setup);
    g_object_unref(settings);
    return;
  }

  const char* format = gtk_printer_accepts_pdf(printer) ? "pdf" : gtk_printer_accepts_ps(printer) ? "ps" : nullptr;
  if (!format) {
    g_object_unref(settings);
    return;
  }
  choice.format = format;
  GtkPrintJob* job = gtk_print_job_new(document.c_str(), printer, settings, page_setup);
  g_object_unref(settings);
  // The backend settles what it does itself as it makes the job's surface.
  GError* error = nullptr;
  if (cairo_surface_t* surface = gtk_print_job_get_surface(job, &error)) cairo_surface_finish(surface);
  if (error) {
    g_error_free(error);
    g_object_unref(job);
    choice.format.clear();
    return;
  }
  GtkPageSetup* job_page_setup = nullptr;
  g_object_get(job, "page-setup", &job_page_setup, nullptr);
  GtkPrintSettings* drawn = drawing_settings(job, format);
  choice.settings = key_file_text(drawn, job_page_setup ? job_page_setup : page_setup);
  g_object_unref(drawn);
  if (job_page_setup) g_object_unref(job_page_setup);
  choice.job = next_print_job++;
  print_jobs()[choice.job] = job;
}

}  // namespace

void GtkBackend::open_files_dialog(Window* owner, const OpenDialogSpec& spec,
                                   std::function<void(std::vector<std::string>)> done) {
  GtkWindow* parent = owner ? gtk_window_of(*owner) : nullptr;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      spec.title.c_str(), parent, spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  if (!chooser) throw std::runtime_error("Could not show the open dialog.");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), spec.multiple);
  if (const char* home = g_get_home_dir()) {
    GFile* folder = g_file_new_for_path(home);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
  }
  if (!spec.folder && (!spec.mime_types.empty() || !spec.patterns.empty())) {
    GtkFileFilter* expected = gtk_file_filter_new();
    gtk_file_filter_set_name(expected, spec.filter_name.c_str());
    for (const std::string& type : spec.mime_types) gtk_file_filter_add_mime_type(expected, type.c_str());
    for (const std::string& pattern : spec.patterns) gtk_file_filter_add_pattern(expected, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), expected);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), expected);
    g_object_unref(expected);
    g_object_unref(all);
  }
  using Done = std::function<void(std::vector<std::string>)>;
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto* callback = static_cast<Done*>(data);
        std::vector<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
          const guint count = files ? g_list_model_get_n_items(files) : 0;
          for (guint i = 0; i < count; ++i) {
            auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
            // A place without a local path (a network location of the
            // desktop's) cannot be copied: it is left out.
            if (char* path = g_file_get_path(file)) {
              chosen.emplace_back(path);
              g_free(path);
            }
            g_object_unref(file);
          }
          if (files) g_object_unref(files);
        }
        auto report = std::move(*callback);
        *callback = nullptr;
        gtk_native_dialog_destroy(dialog);
        g_object_unref(dialog);
        if (report) report(std::move(chosen));
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkBackend::print_dialog(Window* owner, const PrintDialogSpec& spec,
                              std::function<void(std::optional<PrintChoice>)> done) {
  GtkWindow* parent = owner ? gtk_window_of(*owner) : nullptr;
  GtkWidget* dialog = gtk_print_unix_dialog_new(spec.title.c_str(), parent);
  if (!dialog) throw std::runtime_error("Printing is not available.");
  auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  // The document is drawn as the person chose: pages, copies, scale and
  // pages per sheet are the drawing's; what is left is the printer's.
  gtk_print_unix_dialog_set_manual_capabilities(
      unix_dialog, static_cast<GtkPrintCapabilities>(
                       GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                       GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
                       GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
  gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
  GtkPrintSettings* settings = last_settings ? gtk_print_settings_copy(last_settings) : gtk_print_settings_new();
  const char* format = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT);
  const std::string name = file_name_of(spec.document) + "." + (format ? format : "pdf");
  char* path = g_build_filename(output_folder().c_str(), name.c_str(), nullptr);
  if (char* uri = g_filename_to_uri(path, nullptr, nullptr)) {
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
  }
  g_free(path);
  gtk_print_unix_dialog_set_settings(unix_dialog, settings);
  g_object_unref(settings);
  if (last_page_setup) gtk_print_unix_dialog_set_page_setup(unix_dialog, last_page_setup);

  struct Pending {
    std::string document;
    std::function<void(std::optional<PrintChoice>)> done;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        std::optional<PrintChoice> choice;
        if (response == GTK_RESPONSE_OK) {
          choice.emplace();
          choose(GTK_PRINT_UNIX_DIALOG(d), pending->document, *choice);
        }
        auto report = std::move(pending->done);
        pending->done = nullptr;
        gtk_window_destroy(GTK_WINDOW(d));
        if (report) report(std::move(choice));
      }),
      new Pending{spec.document, std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      G_CONNECT_DEFAULT);
  if (!parent) adopt_by_foreign_owner(GTK_WINDOW(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkBackend::send_to_printer(int job, int fd, std::function<void(std::string)> done) {
  const auto found = print_jobs().find(job);
  if (found == print_jobs().end()) return done("The print was already sent.");
  GtkPrintJob* print_job = found->second;
  print_jobs().erase(found);
  // The job reads the descriptor as it sends; it is closed once it is done.
  const int own = ::dup(fd);
  GError* error = nullptr;
  if (own < 0 || !gtk_print_job_set_source_fd(print_job, own, &error)) {
    std::string message = error && error->message ? error->message : "Could not read the printed document.";
    if (error) g_error_free(error);
    if (own >= 0) ::close(own);
    g_object_unref(print_job);
    return done(message);
  }
  // The job, and the descriptor it reads, are held until it is done.
  struct Sending {
    GtkPrintJob* job;
    int fd;
    std::function<void(std::string)> done;
  };
  gtk_print_job_send(
      print_job,
      +[](GtkPrintJob*, gpointer data, const GError* failure) {
        auto* sending = static_cast<Sending*>(data);
        const std::string message = failure ? (failure->message ? failure->message : "The printer refused the job.")
                                            : std::string();
        if (auto report = std::exchange(sending->done, nullptr)) report(message);
      },
      new Sending{print_job, own, std::move(done)},
      +[](gpointer data) {
        auto* sending = static_cast<Sending*>(data);
        ::close(sending->fd);
        g_object_unref(sending->job);
        delete sending;
      });
}

void GtkBackend::drop_print_job(int job) {
  const auto found = print_jobs().find(job);
  if (found == print_jobs().end()) return;
  g_object_unref(found->second);
  print_jobs().erase(found);
}

}  // namespace tc::ui::gtk
