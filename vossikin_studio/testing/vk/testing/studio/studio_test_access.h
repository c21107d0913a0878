// The way tests (and the screenshot driver) reach the window's private widgets and
// handlers: peek(window).q is the question field, peek(window)._ask() runs Ask, by the
// window's own names. Nothing else in the program sees them.
#pragma once

#include <utility>

#include "studio.h"

namespace vk::studio {

// Republishes one window's private members under their own names, so a test can read or change a
// widget and call a handler directly. Widgets and values are references bound to the window's own
// fields in the constructor; handlers are templates that forward their arguments to the window. It
// keeps no state of its own, so several of these may exist for one window, but none may be used
// after the window is gone.
class StudioTestAccess {
 public:
  // Takes a const window so that helpers which only read, such as pane(), can use it too. Writing
  // through the result is defined only when the window object itself was not created const,
  // because the cast does not change that.
  explicit StudioTestAccess(const Studio& window)
      : s_(const_cast<Studio&>(window)),
        vkn(s_.vkn),
        vkns(s_.vkns),
        f_serif(s_.f_serif),
        f_sans(s_.f_sans),
        f_mono(s_.f_mono),
        theme_btn(s_.theme_btn),
        pack_btn(s_.pack_btn),
        vkn_lbl(s_.vkn_lbl),
        open_btn(s_.open_btn),
        status(s_.status),
        get_reader_btn(s_.get_reader_btn),
        check_btn(s_.check_btn),
        model_btn(s_.model_btn),
        reader_name_lbl(s_.reader_name_lbl),
        llm_lbl(s_.llm_lbl),
        recent_btn(s_.recent_btn),
        add_btn(s_.add_btn),
        add_menu(s_.add_menu),
        packs_band(s_.packs_band),
        packs_list(s_.packs_list),
        mode(s_.mode),
        apikey(s_.apikey),
        mode_hint(s_.mode_hint),
        q(s_.q),
        ask_btn(s_.ask_btn),
        stop_btn(s_.stop_btn),
        passages(s_.passages),
        recall_btn(s_.recall_btn),
        fig_btn(s_.fig_btn),
        clear_btn(s_.clear_btn),
        out(s_.out) {}

 private:
  // Stays declared before the references: members are initialised in declaration order, and the
  // references are bound through s_.
  Studio& s_;

 public:
  std::optional<std::string>& vkn;
  std::vector<std::string>& vkns;
  std::string &f_serif, &f_sans, &f_mono;
  // References to the window's pointers, not copies of them, so an access object that is kept sees
  // the new widget if the window assigns another.
  QPushButton*& theme_btn;
  QPushButton*& pack_btn;
  QLabel*& vkn_lbl;
  QPushButton*& open_btn;
  QLabel*& status;
  QPushButton*& get_reader_btn;
  QPushButton*& check_btn;
  QPushButton*& model_btn;
  QLabel*& reader_name_lbl;
  QLabel*& llm_lbl;
  QPushButton*& recent_btn;
  QPushButton*& add_btn;
  QMenu*& add_menu;
  QWidget*& packs_band;
  QListWidget*& packs_list;
  SegmentedControl*& mode;
  QLineEdit*& apikey;
  QLabel*& mode_hint;
  QLineEdit*& q;
  QPushButton*& ask_btn;
  QPushButton*& stop_btn;
  SegmentedControl*& passages;
  QPushButton*& recall_btn;
  QPushButton*& fig_btn;
  QPushButton*& clear_btn;
  QTextBrowser*& out;

// Each handler and helper of the window, called through.
#define VK_STUDIO_CALL_THROUGH(name)             \
  template <class... Args>                       \
  decltype(auto) name(Args&&... args) {          \
    return s_.name(std::forward<Args>(args)...); \
  }
  // decltype(auto) hands back exactly what the handler returns, references included. The name is
  // looked up here, so renaming a handler in the window breaks this list at once, while the
  // arguments are checked only where a test makes the call.
  VK_STUDIO_CALL_THROUGH(_pick_vkn)
  VK_STUDIO_CALL_THROUGH(_open_pack)
  VK_STUDIO_CALL_THROUGH(_ask)
  VK_STUDIO_CALL_THROUGH(_recall)
  VK_STUDIO_CALL_THROUGH(_download_reader)
  VK_STUDIO_CALL_THROUGH(_check_llm)
  VK_STUDIO_CALL_THROUGH(_view_figures)
  VK_STUDIO_CALL_THROUGH(_mode_changed)
  VK_STUDIO_CALL_THROUGH(_toggle_theme)
  VK_STUDIO_CALL_THROUGH(_maybe_first_run)
  VK_STUDIO_CALL_THROUGH(_show_key_dialog)
  VK_STUDIO_CALL_THROUGH(_save_key)
  VK_STUDIO_CALL_THROUGH(_ask_online)
  VK_STUDIO_CALL_THROUGH(_add_packs)
  VK_STUDIO_CALL_THROUGH(_add_folder)
  VK_STUDIO_CALL_THROUGH(_remove_pack)
  VK_STUDIO_CALL_THROUGH(_stop)
  VK_STUDIO_CALL_THROUGH(_pick_and_open)
  VK_STUDIO_CALL_THROUGH(_clear)
  VK_STUDIO_CALL_THROUGH(_help)
  VK_STUDIO_CALL_THROUGH(_show_source)
  VK_STUDIO_CALL_THROUGH(_choose_model)
  VK_STUDIO_CALL_THROUGH(_check_server)
  VK_STUDIO_CALL_THROUGH(refresh_pack_list)
  VK_STUDIO_CALL_THROUGH(recent_menu)
  VK_STUDIO_CALL_THROUGH(model_dialog)
  VK_STUDIO_CALL_THROUGH(key_dialog)
  VK_STUDIO_CALL_THROUGH(begin_live)
  VK_STUDIO_CALL_THROUGH(live_append)
  VK_STUDIO_CALL_THROUGH(end_live)
  VK_STUDIO_CALL_THROUGH(show_answer)
  VK_STUDIO_CALL_THROUGH(set_busy)
  VK_STUDIO_CALL_THROUGH(set_reader_name)
  VK_STUDIO_CALL_THROUGH(append_linked_sources)
  VK_STUDIO_CALL_THROUGH(append_recall_line)
  VK_STUDIO_CALL_THROUGH(_say)
  VK_STUDIO_CALL_THROUGH(_bg)
  VK_STUDIO_CALL_THROUGH(ui)
  VK_STUDIO_CALL_THROUGH(set_label)
#undef VK_STUDIO_CALL_THROUGH
};

// The window's insides, for a test.
inline StudioTestAccess peek(const Studio& window) { return StudioTestAccess(window); }

}  // namespace vk::studio
