#pragma once
// Simulated OLE data transfer: clipboard formats, data objects (GetData and SetData), streams, the
// shell's asynchronous operation interface, and a process-wide clipboard with faults. Linux has no
// OLE; this layer keeps the shapes and the HRESULTs that the clipboard code answers with, so the
// bytes a paste target would read (file descriptors, DIB headers, result codes) are what tests read.
//
//   uint16_t fmt = ole::register_format("FileGroupDescriptorW");   // 0xC000 and up, once per name
//   ole::Medium m;
//   HRESULT hr = obj->GetData({fmt, ole::kTymedHGlobal}, m);        // m.global holds the bytes
//   ole::clipboard().set(obj);                                      // OleSetClipboard
//   ole::clipboard().fail_next_set(ole::kCoENotInitialized);        // a fault for the next set
//
// Objects are shared_ptr-counted (the reference counts of COM). The clipboard has one lock; data
// objects keep their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quil::ole {

using HRESULT = int32_t;
constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }
inline constexpr HRESULT kSOk = 0, kSFalse = 1;
inline constexpr HRESULT kENotImpl = hr(0x80004001), kENoInterface = hr(0x80004002), kEAbort = hr(0x80004004),
                         kEFail = hr(0x80004005), kEOutOfMemory = hr(0x8007000E), kEInvalidArg = hr(0x80070057);
inline constexpr HRESULT kDvEFormatEtc = hr(0x80040064), kDvELindex = hr(0x80040068), kDvETymed = hr(0x80040069);
inline constexpr HRESULT kDataSSameFormatEtc = hr(0x00040130), kOleEAdviseNotSupported = hr(0x80040003);
inline constexpr HRESULT kStgEInvalidFunction = hr(0x80030001), kStgEAccessDenied = hr(0x80030005),
                         kStgEReadFault = hr(0x8003001E);
inline constexpr HRESULT kCoENotInitialized = hr(0x800401F0);
inline constexpr HRESULT kErrorCancelled = hr(0x800704C7), kCopyEngineUserCancelled = hr(0x80270000);
inline constexpr bool failed(HRESULT h) { return h < 0; }

// Standard formats.
inline constexpr uint16_t kCfDib = 8, kCfUnicodeText = 13, kCfHDrop = 15, kCfDibV5 = 17;
// Media.
inline constexpr uint32_t kTymedHGlobal = 1, kTymedIStream = 4;
inline constexpr uint32_t kDataDirGet = 1, kDataDirSet = 2;

struct FormatEtc {
  uint16_t format = 0;
  uint32_t tymed = kTymedHGlobal;
  int32_t index = -1;
};

class Stream;

// A storage medium: bytes of a movable global block, or a stream.
struct Medium {
  uint32_t tymed = 0;
  std::vector<uint8_t> global;
  std::shared_ptr<Stream> stream;
};

// Registered clipboard formats: the same name always gives the same number (0xC000 and up).
uint16_t register_format(const std::string& name);
std::string format_name(uint16_t format);

enum class SeekOrigin { set = 0, cur = 1, end = 2 };

struct StreamStat {
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME, 0 when unknown
  std::string name;    // empty when asked without the name
};

class Stream {
public:
  virtual ~Stream() = default;
  virtual HRESULT Read(void* buffer, uint32_t count, uint32_t* got) = 0;
  virtual HRESULT Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
  virtual HRESULT Seek(int64_t move, int origin, uint64_t* position) = 0;
  virtual HRESULT CopyTo(Stream& target, uint64_t count, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Stat(StreamStat& out, bool with_name) = 0;
};

// A stream on memory (CreateStreamOnHGlobal): the paste target's end in tests.
class MemoryStream final : public Stream {
public:
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  // Fails every write from this offset on with E_FAIL (a target disk that fills up).
  uint64_t fail_writes_at = UINT64_MAX;
  HRESULT Read(void* buffer, uint32_t count, uint32_t* got) override;
  HRESULT Write(const void* buffer, uint32_t count, uint32_t* written) override;
  HRESULT Seek(int64_t move, int origin, uint64_t* position) override;
  HRESULT CopyTo(Stream& target, uint64_t count, uint64_t* read, uint64_t* written) override;
  HRESULT Stat(StreamStat& out, bool with_name) override;
};

// IDataObject.
class DataObject {
public:
  virtual ~DataObject() = default;
  virtual HRESULT GetData(const FormatEtc& fmt, Medium& out) = 0;
  virtual HRESULT QueryGetData(const FormatEtc& fmt) = 0;
  // Ownership of the medium always passes here (fRelease TRUE).
  virtual HRESULT SetData(const FormatEtc& fmt, Medium&& medium) = 0;
  virtual HRESULT EnumFormatEtc(uint32_t direction, std::vector<FormatEtc>& out) = 0;
  // The shell's asynchronous-operation interface, when the object has one.
  class Async* async() { return async_; }

protected:
  class Async* async_ = nullptr;
};

// IDataObjectAsyncCapability.
class Async {
public:
  virtual ~Async() = default;
  virtual HRESULT SetAsyncMode(bool on) = 0;
  virtual HRESULT GetAsyncMode(bool* on) = 0;
  virtual HRESULT StartOperation() = 0;
  virtual HRESULT InOperation(bool* in) = 0;
  virtual HRESULT EndOperation(HRESULT result) = 0;
};

// The process's clipboard as OLE serves it: one data object, the window that owns it, and the owner
// another program may take over (with or without OLE's window hearing of it).
class Clipboard {
public:
  using Window = uint64_t;
  static constexpr Window kOleWindow = 1;

  HRESULT set(std::shared_ptr<DataObject> obj);  // OleSetClipboard (none empties it)
  bool is_current(const DataObject* obj);         // OleIsCurrentClipboard
  Window owner();                                 // GetClipboardOwner
  std::shared_ptr<DataObject> get();              // OleGetClipboard
  void destroy_notice();                          // WM_DESTROYCLIPBOARD to OLE's window
  // Another program takes the clipboard; `heard` says whether OLE's window got the notice.
  void taken_by_other(Window other, bool heard);
  // Faults: the next set answers `h` (once); OLE initialisation makes CO_E_NOTINITIALIZED go away.
  void fail_next_set(HRESULT h);
  void ole_initialize();
  void reset();

private:
  std::mutex m_;
  std::shared_ptr<DataObject> current_;
  Window owner_ = 0;
  HRESULT next_fault_ = kSOk;
  bool initialized_ = true;
};
Clipboard& clipboard();

// ---- Handing a data object to another apartment or process (CoMarshalInterface) ------------------
// The marshalled form is a small block naming this process and an entry of its table; the object stays
// alive in the table (as in the multithreaded apartment) until the block is unmarshalled or the table
// makes room for newer ones. Only this process can unmarshal it: another process gets
// CO_E_OBJNOTCONNECTED, as a proxy to a gone server would.
inline constexpr HRESULT kCoEObjNotConnected = hr(0x800401FD);
std::vector<uint8_t> marshal_data_object(std::shared_ptr<DataObject> obj);
HRESULT unmarshal_data_object(const uint8_t* data, size_t length, std::shared_ptr<DataObject>& out);

// ---- Drag and drop ---------------------------------------------------------------------------------
inline constexpr uint32_t kDropEffectNone = 0, kDropEffectCopy = 1;
inline constexpr HRESULT kDragDropSDrop = hr(0x00040100), kDragDropSCancel = hr(0x00040101),
                         kDragDropSUseDefaultCursors = hr(0x00040102), kDragDropEAlreadyRegistered = hr(0x80040101);
inline constexpr uint32_t kMkLButton = 1;

struct DragPoint {
  int32_t x = 0, y = 0;  // screen pixels
};

// IDropTarget.
class DropTarget {
public:
  virtual ~DropTarget() = default;
  virtual HRESULT DragEnter(std::shared_ptr<DataObject> data, uint32_t keys, DragPoint pt, uint32_t* effect) = 0;
  virtual HRESULT DragOver(uint32_t keys, DragPoint pt, uint32_t* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(std::shared_ptr<DataObject> data, uint32_t keys, DragPoint pt, uint32_t* effect) = 0;
};

// IDropSource.
class DropSource {
public:
  virtual ~DropSource() = default;
  virtual HRESULT QueryContinueDrag(bool escape, uint32_t keys) = 0;
  virtual HRESULT GiveFeedback(uint32_t effect) { (void)effect; return kDragDropSUseDefaultCursors; }
};

// The simulated drag layer of this process: windows register drop targets (RegisterDragDrop), and
// DoDragDrop hands the drag to "the person", a function the test sets, which moves it over targets,
// asks the source whether to go on, and ends it with a drop or a cancel.
class DragLayer {
public:
  using Window = uint64_t;
  using Person = std::function<HRESULT(std::shared_ptr<DataObject> data, DropSource& source, uint32_t allowed,
                                       uint32_t* effect)>;
  HRESULT register_target(Window w, std::shared_ptr<DropTarget> target);
  void revoke_target(Window w);
  std::shared_ptr<DropTarget> target(Window w);
  // DoDragDrop: the person's answer; DRAGDROP_S_CANCEL with effect NONE when no person is set.
  HRESULT do_drag_drop(std::shared_ptr<DataObject> data, DropSource& source, uint32_t allowed, uint32_t* effect);
  void set_person(Person p);
  void reset();

private:
  std::mutex m_;
  std::vector<std::pair<Window, std::shared_ptr<DropTarget>>> targets_;
  Person person_;
};
DragLayer& drag_layer();

// CF_HDROP bytes: a DROPFILES header (20 bytes: offset of the names, point, non-client flag, wide flag 0)
// then each UTF-8 path closed by a zero byte, and a final zero byte.
std::vector<uint8_t> hdrop_of(const std::vector<std::string>& paths);
// The paths of CF_HDROP bytes (at most `max`); empty for bytes that are not such a block.
std::vector<std::string> paths_of_hdrop(const std::vector<uint8_t>& bytes, size_t max);

// A plain data object holding fixed formats (a drag source's files in tests and in the simulated
// desktop): GetData of a held format gives its bytes.
std::shared_ptr<DataObject> make_fixed_data_object(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> formats);

}  // namespace quil::ole
