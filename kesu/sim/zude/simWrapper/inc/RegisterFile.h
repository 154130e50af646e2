// Memory-mapped registers of a simulated core.
//
// Register<T> is one register: value, access string and power-on value, with
// field access by bit mask (the field's shift is the trailing-zero count of its
// mask). RegisterFile<T> is a set of registers keyed by byte offset; it knows
// nothing about particular registers and does not enforce access rights, it only
// reports them. The system uses both for T = unsigned int.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "Kesu_Trace.h"

// Who performs a register access: the simulator itself or the outside (driver).
enum RegAccessMode {
    REG_MODE_INTERNAL = 0,
    REG_MODE_EXTERNAL = 1,
};

template <typename T> class RegisterFile;

template <typename T> class Register {
    static_assert(std::is_unsigned_v<T>, "register values are unsigned");

public:
    Register(T initVal, std::string rwCtl, T porVal)
        : CurrentValue(initVal), ReadWriteControl(std::move(rwCtl)), PowerOnResetValue(porVal) {}
    virtual ~Register() = default;

    virtual void getValue(T *pVal) {
        if (pVal != nullptr) {
            *pVal = CurrentValue;
        }
    }
    virtual void setValue(T val) { CurrentValue = val; }
    virtual bool isReadable() { return ReadWriteControl.find('R') != std::string::npos; }
    virtual bool isWritable() { return ReadWriteControl.find('W') != std::string::npos; }

    // (value AND mask) >> trailing zeros of mask; 0 for a mask of 0.
    virtual T getField(T fieldMask) {
        T value = 0;
        getValue(&value);
        return shiftRight(value & fieldMask, countTrailingZeros(fieldMask));
    }
    // Replaces the bits of `fieldMask` by `fieldVal` shifted into place; bits of
    // `fieldVal` that fall outside the mask are dropped. A mask of 0 changes nothing.
    virtual void setField(T fieldMask, T fieldVal) {
        T value = 0;
        getValue(&value);
        T placed = shiftLeft(fieldVal, countTrailingZeros(fieldMask)) & fieldMask;
        setValue(static_cast<T>((value & static_cast<T>(~fieldMask)) | placed));
    }
    virtual bool fieldIsEqual(T fieldMask, T compVal) { return getField(fieldMask) == compVal; }
    // Number of zero bits below the lowest set bit; the width of T for 0.
    virtual unsigned countTrailingZeros(T x) { return static_cast<unsigned>(std::countr_zero(x)); }

private:
    friend class RegisterFile<T>;

    static constexpr unsigned kBits = std::numeric_limits<T>::digits;
    static T shiftRight(T v, unsigned n) { return n >= kBits ? T(0) : static_cast<T>(v >> n); }
    static T shiftLeft(T v, unsigned n) { return n >= kBits ? T(0) : static_cast<T>(v << n); }

    T CurrentValue;
    std::string ReadWriteControl;
    T PowerOnResetValue;
};

template <typename T> class RegisterFile {
public:
    RegisterFile() = default;
    RegisterFile(const RegisterFile &) = delete;
    RegisterFile &operator=(const RegisterFile &) = delete;
    virtual ~RegisterFile() = default;

    virtual T regRead(uint32_t addr) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 50, addr);
            return 0;
        }
        T value = 0;
        RegMap.find(addr)->second->getValue(&value);
        return value;
    }
    // Stores `val`; no access check.
    virtual void regWrite(uint32_t addr, T val) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 65, addr);
            return;
        }
        RegMap.find(addr)->second->setValue(val);
    }
    virtual bool isReadable(uint32_t addr) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 78, addr);
            return false;
        }
        return RegMap.find(addr)->second->isReadable();
    }
    virtual bool isWritable(uint32_t addr) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 92, addr);
            return false;
        }
        return RegMap.find(addr)->second->isWritable();
    }
    virtual T regFieldRead(uint32_t addr, T fieldMask) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 107, addr);
            return 0;
        }
        return RegMap.find(addr)->second->getField(fieldMask);
    }
    virtual void regFieldWrite(uint32_t addr, T fieldMask, T fieldVal) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 121, addr);
            return;
        }
        RegMap.find(addr)->second->setField(fieldMask, fieldVal);
    }
    virtual bool regFieldIsEqual(uint32_t addr, T fieldMask, T compVal) {
        if (!isValidReg(addr)) {
            invalidAddress(__func__, 135, addr);
            return false;
        }
        return RegMap.find(addr)->second->fieldIsEqual(fieldMask, compVal);
    }
    // Puts a new register reading `porVal` at `addr`; an older register there is
    // replaced (with a warning).
    virtual void addReg(uint32_t addr, const std::string &rwCtl, T porVal) {
        if (isValidReg(addr)) {
            kesuTraceWrite(KESU_TRACE_WARNING, __func__, 148,
                           "Adding another register at the same address. The older one will be lost!");
        }
        RegMap[addr] = std::make_unique<Register<T>>(porVal, rwCtl, porVal);
    }
    // Registers at addr + i * offset0 for i in [floorIdx0, ceilingIdx0].
    virtual void addReg1D(uint32_t addr, const std::string &rwCtl, T porVal, uint32_t floorIdx0,
                          uint32_t ceilingIdx0, uint32_t offset0) {
        // 64-bit index so that a ceiling of UINT32_MAX still ends the loop.
        for (uint64_t i = floorIdx0; i <= ceilingIdx0; ++i) {
            addReg(static_cast<uint32_t>(addr + static_cast<uint32_t>(i) * offset0), rwCtl, porVal);
        }
    }
    // Registers at addr + i0 * offset0 + i1 * offset1, i0 outer, i1 inner.
    virtual void addReg2D(uint32_t addr, const std::string &rwCtl, T porVal, uint32_t floorIdx0,
                          uint32_t ceilingIdx0, uint32_t floorIdx1, uint32_t ceilingIdx1,
                          uint32_t offset0, uint32_t offset1) {
        for (uint64_t i0 = floorIdx0; i0 <= ceilingIdx0; ++i0) {
            for (uint64_t i1 = floorIdx1; i1 <= ceilingIdx1; ++i1) {
                addReg(static_cast<uint32_t>(addr + static_cast<uint32_t>(i0) * offset0 +
                                             static_cast<uint32_t>(i1) * offset1),
                       rwCtl, porVal);
            }
        }
    }
    virtual void removeReg(uint32_t addr) {
        if (!isValidReg(addr)) {
            kesuTraceWrite(KESU_TRACE_ERROR, __func__, 188, "Trying to remove a non-existent register!");
            return;
        }
        RegMap.erase(addr);
    }
    virtual void removeAllRegs() { RegMap.clear(); }
    virtual bool isValidReg(uint32_t addr) { return RegMap.find(addr) != RegMap.end(); }
    // Every register back to its power-on value, in ascending offset order.
    virtual void reset() {
        for (auto &entry : RegMap) {
            entry.second->setValue(entry.second->PowerOnResetValue);
        }
    }

protected:
    std::map<uint32_t, std::unique_ptr<Register<T>>> RegMap;

private:
    static void invalidAddress(const char *func, int line, uint32_t addr) {
        std::ostringstream text;
        text << "Invalid register address 0x" << std::hex << addr;
        kesuTraceWrite(KESU_TRACE_ERROR, func, line, text.str());
    }
};

extern template class Register<unsigned int>;
extern template class RegisterFile<unsigned int>;
