#pragma once

// The FTDI bridge calls the bus controller transport makes, with the behaviour it relies on:
// every call returns FT_OK (0) on success; FT_Read waits up to the read time-out and returns
// FT_OK with a short count when the time-out passes; a device is opened exclusively; the modem
// status word carries the line-status byte in bits 8..15.
//
// The calls go to a backend chosen at run time (ftd2xx_backend.hpp): real bridges through
// libftdi, a simulated bus controller, or none.

#include <cstdint>

namespace QTX::usb::d2xx {

using DWORD = std::uint32_t;
using FT_STATUS = std::uint32_t;

class device;
using FT_HANDLE = device*;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE,
    FT_DEVICE_NOT_FOUND,
    FT_DEVICE_NOT_OPENED,
    FT_IO_ERROR,
    FT_INVALID_PARAMETER,
    FT_NOT_SUPPORTED,
    FT_OTHER_ERROR,
};

// FT_ListDevices flags: the number of devices, or one device's string by index.
inline constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000;
inline constexpr DWORD FT_LIST_BY_INDEX = 0x40000000;
inline constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
// Listed strings are written into a buffer of this size, always terminated.
inline constexpr DWORD FT_LIST_STRING_SIZE = 64;

inline constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;

inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;

inline constexpr DWORD FT_PURGE_RX = 1;
inline constexpr DWORD FT_PURGE_TX = 2;

// Line-status bits (bits 8..15 of the modem status word).
inline constexpr DWORD FT_LINE_OVERRUN = 0x02;
inline constexpr DWORD FT_LINE_PARITY = 0x04;
inline constexpr DWORD FT_LINE_FRAMING = 0x08;
inline constexpr DWORD FT_LINE_BREAK = 0x10;

// FT_LIST_NUMBER_ONLY: arg1 is a DWORD* that receives the count, arg2 is unused.
// FT_LIST_BY_INDEX | FT_OPEN_BY_*: arg1 is the index (cast to a pointer), arg2 a char buffer of
// FT_LIST_STRING_SIZE bytes.
FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags);
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud_rate);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flow, std::uint8_t xon,
                            std::uint8_t xoff);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                    std::uint8_t stop_bits, std::uint8_t parity);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_transfer_size, DWORD out_transfer_size);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* count);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* count);
FT_STATUS FT_StopInTask(FT_HANDLE handle);
FT_STATUS FT_RestartInTask(FT_HANDLE handle);
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);
FT_STATUS FT_GetModemStatus(FT_HANDLE handle, DWORD* status);

} // namespace QTX::usb::d2xx
