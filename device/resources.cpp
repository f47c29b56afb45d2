// Discovery of the chip's connection resources: the UART connection and the
// RESET and REGPU/nSTANDBY GPIO lines, taken from the node's translated
// resource list into the connection IDs of the function device.
//
// Runs in prepare-hardware at PASSIVE_LEVEL, before any target is opened;
// the framework serialises it with every other Plug and Play callback of the
// device, so the ID fields are written without a lock.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

constexpr ULONG TextLength(PCSTR Text)
{
    ULONG length = 0;
    while (Text[length] != '\0') {
        ++length;
    }
    return length;
}

// Kind names as traces show them: padded so columns line up in a trace
// listing. Indexed by RESOURCE_KIND.
constexpr PCSTR ResourceKindNames[] = {
    "UARTResource        ",
    "GPIOReset           ",
    "GPIORegPU/nSTANDBY  ",
    "GPIOInterrupt       ",
    "TraditionalComXUart ",
    "SilabsUsbComXUart    ",
    "BlankDevWithNoRes    ",
};
constexpr PCSTR UnknownResourceKindName = "RESOURCE_UNKN       ";
static_assert(sizeof(ResourceKindNames) / sizeof(ResourceKindNames[0]) == RESOURCE_KIND_LAST + 1);
static_assert(TextLength(ResourceKindNames[UARTResource]) == 20 && TextLength(ResourceKindNames[GPIOReset]) == 20 &&
              TextLength(ResourceKindNames[GPIORegPUnSTANDBY]) == 20 &&
              TextLength(ResourceKindNames[GPIOInterrupt]) == 20 &&
              TextLength(ResourceKindNames[TraditionalComXUart]) == 20 &&
              TextLength(ResourceKindNames[SilabsUsbComXUart]) == 21 &&
              TextLength(ResourceKindNames[BlankDevWithNoRes]) == 21 && TextLength(UnknownResourceKindName) == 20);

LARGE_INTEGER DescriptorConnectionId(const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor)
{
    LARGE_INTEGER id;
    id.u.LowPart = Descriptor->u.Connection.IdLowPart;
    id.u.HighPart = static_cast<LONG>(Descriptor->u.Connection.IdHighPart);
    return id;
}

BOOLEAN IsConnection(const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor, UCHAR Class, UCHAR Type)
{
    return Descriptor->Type == CmResourceTypeConnection && Descriptor->u.Connection.Class == Class &&
           Descriptor->u.Connection.Type == Type;
}

// One line per descriptor decision: where it stood, what it is, what was done.
VOID TraceDescriptor(UCHAR Level, ULONG Index, const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor, PCSTR Verdict)
{
    TraceEvents(Level, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s resource %s class %s type %s id 0x%08X%08X: %s",
                OrdinalText(Index), CmResourceTypeName(Descriptor->Type),
                ConnectionClassName(Descriptor->u.Connection.Class), ConnectionTypeName(Descriptor->u.Connection.Type),
                Descriptor->u.Connection.IdHighPart, Descriptor->u.Connection.IdLowPart, Verdict);
}

VOID ClearConnectionIds(PFDO_EXTENSION Extension)
{
    Extension->UartConnectionId.QuadPart = 0;
    Extension->I2cConnectionId.QuadPart = 0;
    Extension->ResetGpioConnectionId.QuadPart = 0;
    Extension->StandbyGpioConnectionId.QuadPart = 0;
}

// Takes connection resources by class and type wherever they stand: the
// first GPIO I/O line is RESET, the last one after it REGPU/nSTANDBY.
NTSTATUS ClassifyFreely(PFDO_EXTENSION Extension, WDFCMRESLIST Resources, ULONG Count)
{
    BOOLEAN uartFound = FALSE;
    for (ULONG index = 0; index < Count; ++index) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(Resources, index);
        if (descriptor == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s resource missing from the list",
                        OrdinalText(index));
        } else if (IsConnection(descriptor, CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART)) {
            Extension->UartConnectionId = DescriptorConnectionId(descriptor);
            uartFound = TRUE;
            TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "taken as the UART connection");
        } else if (IsConnection(descriptor, CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C)) {
            Extension->I2cConnectionId = DescriptorConnectionId(descriptor);
            TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "recorded as the I2C connection");
        } else if (IsConnection(descriptor, CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_GPIO_IO)) {
            if (Extension->ResetGpioConnectionId.QuadPart == 0) {
                Extension->ResetGpioConnectionId = DescriptorConnectionId(descriptor);
                TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "taken as the RESET line");
            } else {
                Extension->StandbyGpioConnectionId = DescriptorConnectionId(descriptor);
                TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "taken as the REGPU/nSTANDBY line");
            }
        } else if (descriptor->Type == CmResourceTypeConnection) {
            // Other connections (SPI and the like) are not the chip's business.
        } else {
            TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "not a connection, ignored");
        }
    }
    // No UART is an ordinary outcome here: the start falls back to a COM
    // port, so the end is information either way.
    NTSTATUS status = uartFound ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "free classification done: 0x%08X, UART 0x%I64x, RESET 0x%I64x, REGPU/nSTANDBY 0x%I64x",
                static_cast<ULONG>(status), Extension->UartConnectionId.QuadPart,
                Extension->ResetGpioConnectionId.QuadPart, Extension->StandbyGpioConnectionId.QuadPart);
    return status;
}

// Matches one descriptor against the kind expected at its position and
// stores its ID when it is the first of that kind. Returns FALSE when the
// descriptor fails the sequence.
BOOLEAN MatchExpectedKind(PFDO_EXTENSION Extension, ULONG Index, const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor,
                          ULONG Expected)
{
    BOOLEAN matched = FALSE;
    PLARGE_INTEGER field = ConnectionIdFieldForKind(Extension, Expected);
    const UCHAR wantedClass =
        Expected == UARTResource ? CM_RESOURCE_CONNECTION_CLASS_SERIAL : CM_RESOURCE_CONNECTION_CLASS_GPIO;
    const UCHAR wantedType =
        Expected == UARTResource ? CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART : CM_RESOURCE_CONNECTION_TYPE_GPIO_IO;

    if (field == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s resource: expected kind %s (%u) can never be matched", OrdinalText(Index),
                    ResourceKindName(Expected), Expected);
    } else if (Descriptor->u.Connection.Class != wantedClass) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s resource: expected %s, found class %s", OrdinalText(Index), ResourceKindName(Expected),
                    ConnectionClassName(Descriptor->u.Connection.Class));
    } else if (Descriptor->u.Connection.Type != wantedType) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s resource: expected %s, found connection type %s", OrdinalText(Index),
                    ResourceKindName(Expected), ConnectionTypeName(Descriptor->u.Connection.Type));
    } else if (field->QuadPart != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s resource: expected %s, but ID 0x%I64x is already held", OrdinalText(Index),
                    ResourceKindName(Expected), field->QuadPart);
    } else {
        *field = DescriptorConnectionId(Descriptor);
        matched = TRUE;
        TraceDescriptor(TRACE_LEVEL_INFORMATION, Index, Descriptor, ResourceKindName(Expected));
    }
    return matched;
}

// The n-th descriptor must be the n-th configured kind. Strict keeps the
// result only when the whole list conforms and carries a UART and a
// REGPU/nSTANDBY line; DiscardExtraResources keeps every match.
NTSTATUS ClassifyBySequence(PFDO_EXTENSION Extension, WDFCMRESLIST Resources, ULONG Count, ULONG Mode)
{
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN uartOk = FALSE;
    BOOLEAN standbyOk = FALSE;
    // The configuration never stores more; the bound keeps the array read inside.
    const ULONG sequenceLength = Extension->ResourceSequenceLength < RESOURCE_SEQUENCE_MAX
                                     ? Extension->ResourceSequenceLength
                                     : RESOURCE_SEQUENCE_MAX;

    for (ULONG index = 0; index < Count; ++index) {
        BOOLEAN accepted = FALSE;
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(Resources, index);
        if (descriptor == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s resource missing from the list",
                        OrdinalText(index));
        } else if (descriptor->Type != CmResourceTypeConnection) {
            TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "%s resource is not a connection, expected %s: the sequence is broken", OrdinalText(index),
                        index < sequenceLength ? ResourceKindName(Extension->ResourceSequence[index])
                                               : "no resource beyond the sequence");
            TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "rejected");
        } else if (index >= sequenceLength) {
            TraceDescriptor(TRACE_LEVEL_INFORMATION, index, descriptor, "extra resource beyond the sequence, rejected");
        } else {
            const ULONG expected = Extension->ResourceSequence[index];
            if (expected == UARTResource) {
                uartOk = FALSE;
            } else if (expected == GPIORegPUnSTANDBY) {
                standbyOk = FALSE;
            }
            accepted = MatchExpectedKind(Extension, index, descriptor, expected);
            if (accepted && expected == UARTResource) {
                uartOk = TRUE;
            } else if (accepted && expected == GPIORegPUnSTANDBY) {
                standbyOk = TRUE;
            }
        }
        if (!accepted) {
            status = STATUS_INVALID_CONNECTION;
        }
    }

    if (Mode == ResourceSequenceEnforcementStrict && (!uartOk || !standbyOk || !NT_SUCCESS(status))) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "strict sequence not met (UART %u, REGPU/nSTANDBY %u, walk 0x%08X): every ID discarded", uartOk,
                    standbyOk, static_cast<ULONG>(status));
        ClearConnectionIds(Extension);
        status = STATUS_INVALID_CONNECTION;
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "sequence classification (%s) done: 0x%08X, UART 0x%I64x, RESET 0x%I64x, REGPU/nSTANDBY 0x%I64x",
                ResourceSequenceEnforcementName(Mode), static_cast<ULONG>(status), Extension->UartConnectionId.QuadPart,
                Extension->ResetGpioConnectionId.QuadPart, Extension->StandbyGpioConnectionId.QuadPart);
    return status;
}

}  // namespace

PLARGE_INTEGER ConnectionIdFieldForKind(PFDO_EXTENSION Extension, ULONG Kind)
{
    PLARGE_INTEGER field = nullptr;
    if (Kind <= RESOURCE_KIND_LAST) {
        switch (static_cast<RESOURCE_KIND>(Kind)) {
        case UARTResource:
            field = &Extension->UartConnectionId;
            break;
        case GPIOReset:
            field = &Extension->ResetGpioConnectionId;
            break;
        case GPIORegPUnSTANDBY:
            field = &Extension->StandbyGpioConnectionId;
            break;
        case GPIOInterrupt:
        case TraditionalComXUart:
        case SilabsUsbComXUart:
        case BlankDevWithNoRes:
            break;
        }
    }
    return field;
}

PCSTR ResourceKindName(ULONG Kind)
{
    return Kind <= RESOURCE_KIND_LAST ? ResourceKindNames[Kind] : UnknownResourceKindName;
}

PCSTR ResourceSequenceEnforcementName(ULONG Enforcement)
{
    PCSTR name = "ResourceSequenceEnforcementUnknown";
    if (Enforcement == ResourceSequenceEnforcementDisabled) {
        name = "ResourceSequenceEnforcementDisabled";
    } else if (Enforcement == ResourceSequenceEnforcementStrict) {
        name = "ResourceSequenceEnforcementStrict";
    } else if (Enforcement == ResourceSequenceEnforcementDiscardExtraResources) {
        name = "ResourceSequenceEnforcementDiscardExtraResources";
    }
    return name;
}

// The raw list is not read: connection IDs are the same in both lists.
// The result is advisory; the caller goes on with whatever IDs are recorded.
NTSTATUS DiscoverConnectionResources(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    (void)ResourcesRaw;
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    const ULONG mode = extension->ResourceSequenceEnforcement;

    // IDs of an earlier start would otherwise make every resource of this
    // start look like a duplicate.
    ClearConnectionIds(extension);

    const ULONG count = WdfCmResourceListGetCount(ResourcesTranslated);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "discovering connections: %u resources, sequence of %u, %s", count,
                extension->ResourceSequenceLength, ResourceSequenceEnforcementName(mode));

    NTSTATUS status = STATUS_SUCCESS;
    if (mode == ResourceSequenceEnforcementStrict || mode == ResourceSequenceEnforcementDiscardExtraResources) {
        status = ClassifyBySequence(extension, ResourcesTranslated, count, mode);
    } else if (count == 0) {
        status = STATUS_NOT_FOUND;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "empty resource list: no UART connection");
    } else {
        status = ClassifyFreely(extension, ResourcesTranslated, count);
    }
    return status;
}
