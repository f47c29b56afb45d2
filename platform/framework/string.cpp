// Framework string objects.
#include "platform/framework/impl.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// A counted string holds at most this many bytes besides its terminator.
constexpr size_t kLongestText = 0xFFFC;

}  // namespace

FxString::FxString(const CallSite& site, std::u16string_view text) : Object(kType, site) { Set(text); }

// Non-empty text is stored with a terminator, empty text as nothing at all, which is how View
// tells them apart. A view handed out earlier must not be used after this, as its buffer may have
// moved.
void FxString::Set(std::u16string_view text)
{
    std::lock_guard lock(mutex_);
    text_.assign(text.begin(), text.end());
    if (!text_.empty()) {
        text_.push_back(u'\0');
    }
}

// The view points into this object and does not own the text, so it is good only while the string
// lives unchanged.
void FxString::View(UNICODE_STRING* view) const
{
    std::lock_guard lock(mutex_);
    if (text_.empty()) {
        *view = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    view->Buffer = const_cast<PWSTR>(text_.data());
    // Length leaves the terminator out and MaximumLength counts it: "abc" is stored as 4
    // characters and gives 6 and 8. Empty text has returned already, so size() - 1 cannot wrap.
    view->Length = static_cast<USHORT>((text_.size() - 1) * sizeof(WCHAR));
    view->MaximumLength = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
}

NTSTATUS CreateString(std::u16string_view text, const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent,
                      const char* call, const CallSite& site, std::shared_ptr<FxString>* string)
{
    // At the limit of 0xFFFC bytes the terminator brings the size to 0xFFFE, which still fits the
    // USHORT fields that View fills.
    if (text.size() * sizeof(WCHAR) > kLongestText) {
        return STATUS_INVALID_PARAMETER;
    }
    auto object = std::make_shared<FxString>(site, text);
    NTSTATUS status = Objects().Insert(object, attributes, defaultParent, call, site);
    if (NT_SUCCESS(status)) {
        *string = std::move(object);
    }
    return status;
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String,
                         CallSite site)
{
    constexpr const char* call = "WdfStringCreate";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (String == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *String = nullptr;
    // A null source is allowed and makes an empty string, as does a zero Length with a null
    // Buffer. An odd Length would split a character.
    if (UnicodeString != nullptr &&
        (UnicodeString->Length % sizeof(WCHAR) != 0 || UnicodeString->Length > UnicodeString->MaximumLength ||
         (UnicodeString->Length != 0 && UnicodeString->Buffer == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(StringAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Comes after the argument checks, so bad arguments keep their own status even when a failure
    // is injected.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    std::u16string text = UnicodeString == nullptr ? std::u16string() : FromCounted(*UnicodeString);
    std::shared_ptr<FxString> string;
    status = CreateString(text, StringAttributes, DriverAsParent(), call, site, &string);
    if (NT_SUCCESS(status)) {
        *String = string->HandleAs<WDFSTRING>();
    }
    return status;
}

VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString)
{
    constexpr const char* call = "WdfStringGetUnicodeString";
    constexpr CallSite site = CallSite::current();
    // On either of these returns the caller's structure is left untouched, while a handle that
    // does not resolve gives an empty view.
    if (!EnterCall(call, PASSIVE_LEVEL, site) || UnicodeString == nullptr) {
        return;
    }
    auto string = Objects().Get<FxString>(String, call, site);
    if (string == nullptr) {
        *UnicodeString = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    string->View(UnicodeString);
}
