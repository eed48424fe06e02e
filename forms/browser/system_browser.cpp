/*
 * Hosts the system web browser control inside this widget's own native window through OLE in-place
 * activation. The constructor registers the engine mode, creates the control, gives it a
 * browser_site as client site and activates it over the widget's window. navigate and refresh then
 * go through the IWebBrowser2 interface obtained from it. Resize and show events keep the
 * control's rectangles matching the widget, and the destructor closes the control before dropping
 * the site. The exported factory hands out only views whose control was made.
 */
#include "forms/browser/system_browser.h"

#include <QResizeEvent>

#include <exdisp.h>
#include <ole2.h>
#include <windows.h>

#include <cwchar>

namespace {

// The control shows pages as Internet Explorer 7 would unless the program is
// listed, per user, with the engine mode it wants: 11001 is the newest.
void ask_for_newest_engine() {
  wchar_t path[MAX_PATH];
  // GetModuleFileNameW returns MAX_PATH when the path was cut short, so a truncated path registers
  // nothing, like a failed call.
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH)
    return;
  const wchar_t* slash = std::wcsrchr(path, L'\\');
  const wchar_t* name = slash ? slash + 1 : path;
  HKEY key = nullptr;
  // The key is created if missing and opened only for setting values; when that fails the control
  // keeps its default mode.
  if (RegCreateKeyExW(
          HKEY_CURRENT_USER,
          L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION", 0,
          nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const DWORD mode = 11001;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
  RegCloseKey(key);
}

} // namespace

// The container the control lives in: its client site, and the in-place site
// and frame of one native window. Reference-counted as COM wants; the view
// holds one reference and the control the others.
class browser_site final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame {
public:
  // The site is born holding one reference, the one the view gives up in its destructor.
  explicit browser_site(HWND window) : window_(window) {}

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out)
      return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IOleClientSite))
      *out = static_cast<IOleClientSite*>(this);
    else if (IsEqualIID(id, IID_IOleWindow) || IsEqualIID(id, IID_IOleInPlaceSite))
      *out = static_cast<IOleInPlaceSite*>(this);
    else if (IsEqualIID(id, IID_IOleInPlaceUIWindow) || IsEqualIID(id, IID_IOleInPlaceFrame))
      *out = static_cast<IOleInPlaceFrame*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local so it can still be returned after delete has destroyed the
    // object.
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
    *moniker = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override {
    *container = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, for the site and the frame alike
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    *window = window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                             LPRECT position, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO info) override {
    *frame = this;
    // The frame handed out is a new reference, which the control releases when done with it.
    AddRef();
    *document = nullptr;
    // There is no separate document window, so the control is placed over the whole client area of
    // the native window and clipped to that same area.
    GetClientRect(window_, position);
    *clip = *position;
    info->fMDIApp = FALSE;
    info->hwndFrame = window_;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }

  // IOleInPlaceFrame: the window has no menus or status bar to share.
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE tells the control that no keystroke was taken here as an accelerator, so it handles
  // keys itself.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

private:
  HWND window_;
  ULONG references_ = 1;
};

system_browser::system_browser(QWidget* parent) : QWidget(parent) {
  // The control draws into a window of its own; Qt leaves that area alone.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  ask_for_newest_engine();
  // Qt's Windows platform has initialised OLE on this thread already; a
  // second call only counts.
  if (FAILED(OleInitialize(nullptr)))
    return;
  // WA_NativeWindow makes winId() a real window handle of this widget, which both the site and the
  // control use.
  const auto window = reinterpret_cast<HWND>(winId());
  site_ = new browser_site(window);
  if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                              reinterpret_cast<void**>(&object_)))) {
    // A failed creation leaves object_ null and browser_ null, so place_control and the destructor
    // skip the control and ready() reports false.
    object_ = nullptr;
    return;
  }
  object_->SetClientSite(site_);
  RECT area;
  GetClientRect(window, &area);
  // In-place activation over the client rectangle makes the control create its own child window
  // inside this widget's window.
  object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_, 0, window, &area);
  // Without IWebBrowser2 the view cannot navigate; ready() then reports false and the factory
  // deletes the view.
  if (FAILED(object_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_))))
    browser_ = nullptr;
}

system_browser::~system_browser() {
  if (browser_)
    browser_->Release();
  if (object_) {
    // Closing without saving and clearing the client site let the control drop the references it
    // holds on the site; the view's own reference is released last.
    object_->Close(OLECLOSE_NOSAVE);
    object_->SetClientSite(nullptr);
    object_->Release();
  }
  if (site_)
    site_->Release();
}

bool system_browser::ready() const {
  return browser_ != nullptr;
}

void system_browser::navigate(const QString& address) {
  if (!browser_)
    return;
  // The BSTR is built from the string's UTF-16 data with an explicit length, since both use the
  // same 16-bit units.
  BSTR url = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(address.utf16()), address.size());
  VARIANT none;
  // One empty VARIANT serves for the flags, target frame, post data and headers, leaving each to
  // the control's default.
  VariantInit(&none);
  // navigated_ is set only when Navigate succeeds, so refresh does nothing until a page has been
  // requested.
  if (SUCCEEDED(browser_->Navigate(url, &none, &none, &none, &none)))
    navigated_ = true;
  SysFreeString(url);
}

void system_browser::refresh() {
  if (browser_ && navigated_)
    browser_->Refresh();
}

void system_browser::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_control();
}

void system_browser::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  place_control();
}

// The control fills the view, in device pixels. The native window of a view
// not shown yet may not have its size, so the widget's own size counts.
void system_browser::place_control() {
  if (!object_)
    return;
  IOleInPlaceObject* in_place = nullptr;
  if (FAILED(object_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&in_place))))
    return;
  // For example, an 800 by 600 widget at ratio 1.5 gives the control 1200 by 900 device pixels.
  const qreal ratio = devicePixelRatioF();
  RECT area{0, 0, static_cast<LONG>(width() * ratio), static_cast<LONG>(height() * ratio)};
  in_place->SetObjectRects(&area, &area);
  in_place->Release();
}

// extern "C" keeps the name unmangled, so load_browser_view can resolve it by
// create_browser_view_symbol.
extern "C" Q_DECL_EXPORT browser_view* mek_create_browser_view(QWidget* parent) {
  auto* view = new system_browser(parent);
  if (view->ready())
    return view;
  // Deleting the unready view releases whatever of the control and site was made; the null result
  // makes the loader show its fallback view.
  delete view;
  return nullptr;
}
