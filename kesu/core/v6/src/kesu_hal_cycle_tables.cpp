// The estimator handle, the bus parameter rows and the convolution model's
// lookup tables with their spreadsheet helpers (see kesu_hal_cycle_calc.h).
#include <cstring>

#include "kesu_hal_cycle_calc.h"
#include "kesu_hal_log.h"

// Each row fills its struct by position, so the order of the eight values must follow the member
// order of kesu_cycle_calc_params_t.
const kesu_cycle_calc_params_t calc_params[KESU_CYCLE_CALC_PARAM_ROWS] = {
    {100, 300, 250, 100, 300, 250, 256, 32},
    {50, 300, 250, 50, 300, 250, 128, 32},
    {24, 750, 500, 24, 750, 250, 128, 32},
    {30, 375, 250, 30, 375, 125, 128, 32},
    {20, 1000, 900, 20, 1000, 900, 256, 32},
};

namespace {

// Table F37:R46, one spreadsheet row per line, columns F to R.
constexpr int kF37[CYCLE_F37_ROWS][KESU_CYCLE_MAX_TABLE_COLS] = {
    {2056, 0, 8, 8, 512, -1, 8, -1, 2, 8, -1, -1, 8},
    {2064, 0, 8, 16, 256, -1, 8, -1, 2, 4, -1, -1, 4},
    {1032, 0, 4, 8, 512, -1, 16, -1, 2, 8, -1, -1, 8},
    {1040, 0, 4, 16, 256, -1, 16, -1, 2, 4, -1, -1, 4},
    {4112, 0, 16, 16, 256, -1, 8, -1, 2, 2, -1, -1, 4},
    {67592, 1, 8, 8, 64, -1, 8, -1, 2, 1, -1, -1, 8},
    {67600, 1, 8, 16, 32, -1, 4, -1, 2, 1, -1, -1, 4},
    {66568, 1, 4, 8, 32, -1, 8, -1, 2, 1, -1, -1, 8},
    {66576, 1, 4, 16, 16, -1, 4, -1, 2, 1, -1, -1, 4},
    {69648, 1, 16, 16, 64, -1, 4, -1, 2, 1, -1, -1, 4},
};
// Keys of V82:V99 and Y82:Y99: (core type << 16) | (output width << 8) | flag.
constexpr int kV82[CYCLE_V82_ROWS] = {139265, 139264, 135169, 135168, 133121, 133120, 73729, 73728, 69633,
                                      69632,  67585,  67584,  8193,   8192,   4097,   4096,   2049,  2048};
// Parallel to kV82: entry r belongs to key r, so the arrays must be edited together. Key 139265 is
// 2 * 65536 + 32 * 256 + 1, that is core 2, 32-bit output and a vertical stride other than 1, and
// yields 1.9.
constexpr float kW82[CYCLE_V82_ROWS] = {1.9f, 1.3f, 1.3f, 1.25f, 1.75f, 1.5f, 1.0f, 1.0f, 1.0f,
                                        1.0f, 1.0f, 1.0f, 1.0f,  1.0f,  1.0f, 1.0f, 1.0f, 1.0f};
// The same keys, but read for 4-bit weights. As in kW82, only the six rows of core type 2 differ
// from or share 1.0; the rows of the other cores hold 1.0 throughout.
constexpr float kZ82[CYCLE_V82_ROWS] = {1.4f, 1.2f, 1.2f, 1.1f, 1.2f, 1.0f, 1.0f, 1.0f, 1.0f,
                                        1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// Maps a column index, 0 for F up to 12 for R, to its named member. k is not checked. The pointer
// leads into the context itself and is stored in the table, so a context must not be copied or
// moved once it has been built.
VECTOR_SF_STRUCT *f37_col(CYCLE_CONV_CONTEXT *c, int k) {
    VECTOR_SF_STRUCT *cols[KESU_CYCLE_MAX_TABLE_COLS] = {
        &c->MY_VECTOR_F37_TO_F46, &c->MY_VECTOR_G37_TO_G46, &c->MY_VECTOR_H37_TO_H46, &c->MY_VECTOR_I37_TO_I46,
        &c->MY_VECTOR_J37_TO_J46, &c->MY_VECTOR_K37_TO_K46, &c->MY_VECTOR_L37_TO_L46, &c->MY_VECTOR_M37_TO_M46,
        &c->MY_VECTOR_N37_TO_N46, &c->MY_VECTOR_O37_TO_O46, &c->MY_VECTOR_P37_TO_P46, &c->MY_VECTOR_Q37_TO_Q46,
        &c->MY_VECTOR_R37_TO_R46};
    return cols[k];
}

// Returns the address of the data pointer, so initialisation can fill the slot and release can
// read it. The order must match f37_col().
int **f37_data(CYCLE_CONV_CONTEXT *c, int k) {
    int **data[KESU_CYCLE_MAX_TABLE_COLS] = {
        &c->MY_VECTOR_F37_TO_F46_DATA, &c->MY_VECTOR_G37_TO_G46_DATA, &c->MY_VECTOR_H37_TO_H46_DATA,
        &c->MY_VECTOR_I37_TO_I46_DATA, &c->MY_VECTOR_J37_TO_J46_DATA, &c->MY_VECTOR_K37_TO_K46_DATA,
        &c->MY_VECTOR_L37_TO_L46_DATA, &c->MY_VECTOR_M37_TO_M46_DATA, &c->MY_VECTOR_N37_TO_N46_DATA,
        &c->MY_VECTOR_O37_TO_O46_DATA, &c->MY_VECTOR_P37_TO_P46_DATA, &c->MY_VECTOR_Q37_TO_Q46_DATA,
        &c->MY_VECTOR_R37_TO_R46_DATA};
    return data[k];
}

template <typename T>
T *copy_of(kesu_hal_calloc_fn_t alloc, const T *src, int n) {
    // The bytes are copied with memcpy, so T has to be trivially copyable. A failed allocation is
    // passed on as null, and the caller owns the copy.
    T *p = static_cast<T *>(alloc(static_cast<size_t>(n), sizeof(T)));
    if (p != nullptr) std::memcpy(p, src, sizeof(T) * static_cast<size_t>(n));
    return p;
}

// Counts on zeroed memory from the allocator, since cols is incremented without being set first.
// The table only refers to the vectors; it does not own them.
MATRIX_SF_STRUCT *table_of(kesu_hal_calloc_fn_t alloc, std::initializer_list<VECTOR_SF_STRUCT *> cols) {
    auto *t = static_cast<MATRIX_SF_STRUCT *>(alloc(1, sizeof(MATRIX_SF_STRUCT)));
    if (t == nullptr) return nullptr;
    for (VECTOR_SF_STRUCT *c : cols) t->col[t->cols++] = c;
    return t;
}

// The row holding `key` in the table's first column; on a miss (or a broken
// table) the first row, after a debug line.
int lookup_row(int key, const MATRIX_SF_STRUCT *table, int *row_cache) {
    // A cached row is returned without looking at the key, so one cache variable may serve only
    // one key and one table.
    if (*row_cache >= 0) return *row_cache;
    const VECTOR_SF_STRUCT *keys = table->col[0];
    // Linear search in which the first match wins. A key column without integer data skips the
    // loop and ends in the fallback.
    for (int r = 0; keys->i != nullptr && r < keys->len; r++) {
        if (keys->i[r] == key) {
            *row_cache = r;
            return r;
        }
    }
    // The fallback row is cached too, so further lookups through the same cache do not repeat this
    // message.
    kesu_hal_dbg("VLOOKUP: key %d is not in the table; using its first row", key);
    *row_cache = 0;
    return 0;
}

const VECTOR_SF_STRUCT *column_of(const MATRIX_SF_STRUCT *table, int column) {
    if (table == nullptr || column < 0 || column >= table->cols || table->cols > KESU_CYCLE_MAX_TABLE_COLS)
        return nullptr;
    const VECTOR_SF_STRUCT *c = table->col[column];
    // The first column is required as well, because lookup_row() reads the keys from it without a
    // check.
    return (c != nullptr && c->len > 0 && table->col[0] != nullptr) ? c : nullptr;
}

}  // namespace

// ---- Tables ------------------------------------------------------------------------------------

HAL_RESULT cycle_conv_init(CYCLE_CONV_CONTEXT *ctx, kesu_hal_calloc_fn_t alloc) {
    // The context must be zeroed on entry. On failure it is left partly built, and the caller
    // hands it to cycle_conv_deinit(), which skips the null pointers.
    if (ctx == nullptr || alloc == nullptr) return HAL_FAIL;
    for (int k = 0; k < KESU_CYCLE_MAX_TABLE_COLS; k++) {
        // Turns the row-wise constant table into one array per column, the layout the lookups use.
        int col[CYCLE_F37_ROWS];
        for (int r = 0; r < CYCLE_F37_ROWS; r++) col[r] = kF37[r][k];
        int **data = f37_data(ctx, k);
        *data = copy_of(alloc, col, CYCLE_F37_ROWS);
        // Tested only after the pointer was stored in the context, so every earlier column can
        // still be found and released.
        if (*data == nullptr) return HAL_FAIL;
        *f37_col(ctx, k) = {CYCLE_F37_ROWS, nullptr, *data};
    }
    // V and Y hold the same keys but get separate copies, because each is released on its own. All
    // four are stored before the joint check, so those that succeeded are not lost.
    ctx->MY_VECTOR_V82_TO_V99_DATA = copy_of(alloc, kV82, CYCLE_V82_ROWS);
    ctx->MY_VECTOR_Y82_TO_Y99_DATA = copy_of(alloc, kV82, CYCLE_V82_ROWS);
    ctx->MY_VECTOR_W82_TO_W99_DATA = copy_of(alloc, kW82, CYCLE_V82_ROWS);
    ctx->MY_VECTOR_Z82_TO_Z99_DATA = copy_of(alloc, kZ82, CYCLE_V82_ROWS);
    if (ctx->MY_VECTOR_V82_TO_V99_DATA == nullptr || ctx->MY_VECTOR_Y82_TO_Y99_DATA == nullptr ||
        ctx->MY_VECTOR_W82_TO_W99_DATA == nullptr || ctx->MY_VECTOR_Z82_TO_Z99_DATA == nullptr)
        return HAL_FAIL;
    ctx->MY_VECTOR_V82_TO_V99 = {CYCLE_V82_ROWS, nullptr, ctx->MY_VECTOR_V82_TO_V99_DATA};
    ctx->MY_VECTOR_Y82_TO_Y99 = {CYCLE_V82_ROWS, nullptr, ctx->MY_VECTOR_Y82_TO_Y99_DATA};
    // Factors go into the float slot and leave the integer slot null, the reverse of the key
    // vectors. VLOOKUP_F() reads only the first and VLOOKUP_I() only the second.
    ctx->MY_VECTOR_W82_TO_W99 = {CYCLE_V82_ROWS, ctx->MY_VECTOR_W82_TO_W99_DATA, nullptr};
    ctx->MY_VECTOR_Z82_TO_Z99 = {CYCLE_V82_ROWS, ctx->MY_VECTOR_Z82_TO_Z99_DATA, nullptr};

    // Starts empty and is filled by the loop below, where cols serves as the write position.
    // Column k of the table is therefore column k of kF37.
    ctx->MY_MATRIX_F37_TO_R46 = table_of(alloc, {});
    if (ctx->MY_MATRIX_F37_TO_R46 == nullptr) return HAL_FAIL;
    for (int k = 0; k < KESU_CYCLE_MAX_TABLE_COLS; k++)
        ctx->MY_MATRIX_F37_TO_R46->col[ctx->MY_MATRIX_F37_TO_R46->cols++] = f37_col(ctx, k);
    // The key column goes first because searches use column 0; the model asks for column 1, the
    // factors.
    ctx->MY_MATRIX_V82_TO_W99 = table_of(alloc, {&ctx->MY_VECTOR_V82_TO_V99, &ctx->MY_VECTOR_W82_TO_W99});
    ctx->MY_MATRIX_Y82_TO_Z99 = table_of(alloc, {&ctx->MY_VECTOR_Y82_TO_Y99, &ctx->MY_VECTOR_Z82_TO_Z99});
    if (ctx->MY_MATRIX_V82_TO_W99 == nullptr || ctx->MY_MATRIX_Y82_TO_Z99 == nullptr) return HAL_FAIL;
    return HAL_SUCCESS;
}

void cycle_conv_deinit(CYCLE_CONV_CONTEXT *ctx, kesu_hal_free_fn_t release) {
    if (ctx == nullptr || release == nullptr) return;
    // Only the data arrays and the three tables were allocated. The vectors lie inside the context
    // and go with it.
    void *owned[] = {ctx->MY_VECTOR_W82_TO_W99_DATA, ctx->MY_VECTOR_Z82_TO_Z99_DATA, ctx->MY_VECTOR_V82_TO_V99_DATA,
                     ctx->MY_VECTOR_Y82_TO_Y99_DATA, ctx->MY_MATRIX_F37_TO_R46,      ctx->MY_MATRIX_V82_TO_W99,
                     ctx->MY_MATRIX_Y82_TO_Z99};
    for (void *p : owned)
        if (p != nullptr) release(p);
    for (int k = 0; k < KESU_CYCLE_MAX_TABLE_COLS; k++)
        if (*f37_data(ctx, k) != nullptr) release(*f37_data(ctx, k));
    // Clears the released pointers, so a second call on the same context finds nothing to free.
    std::memset(ctx, 0, sizeof(*ctx));
}

// ---- Handle --------------------------------------------------------------------------------------

HAL_RESULT kesu_hal_init_cycle_calc_handle(kesu_hal_cycle_clk_info_t **p_cycleh, kesu_hal_calloc_fn_t mem_calloc_fn_ptr,
                                           kesu_hal_free_fn_t mem_free_fn_ptr) {
    KESU_HAL_ENSURE(p_cycleh != nullptr && mem_calloc_fn_ptr != nullptr && mem_free_fn_ptr != nullptr, HAL_FAIL,
                    "kesu_hal_init_cycle_calc_handle(): NULL pointer error");
    auto *h = static_cast<kesu_hal_cycle_clk_info_t *>(mem_calloc_fn_ptr(sizeof(kesu_hal_cycle_clk_info_t), 1));
    KESU_HAL_ENSURE(h != nullptr, HAL_FAIL, "Failed to allocate memory for cycle_handle");
    // The tables are built into a zeroed handle, so a partly built one can be
    // taken apart by the same code that frees a whole one.
    std::memset(h, 0, sizeof(*h));
    // Kept in the handle so that deinit needs no allocator argument and uses the function that
    // matches the allocation.
    h->mem_free_fn_ptr = mem_free_fn_ptr;
    if (cycle_conv_init(&h->conv_ctx, mem_calloc_fn_ptr) != HAL_SUCCESS) {
        kesu_hal_err("Failed to allocate memory for cycle_handle tables");
        cycle_conv_deinit(&h->conv_ctx, mem_free_fn_ptr);
        // The handle goes last because the context lies inside it. *p_cycleh is set only on
        // success, so the caller's pointer is unchanged here.
        mem_free_fn_ptr(h);
        return HAL_FAIL;
    }
    *p_cycleh = h;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_deinit_cycle_calc_handle(kesu_hal_cycle_clk_info_t *p_cycleh) {
    if (p_cycleh == nullptr || p_cycleh->mem_free_fn_ptr == nullptr) return HAL_FAIL;
    // Copied out because the handle that stores it is itself freed with it. The handle is passed
    // by value, so the caller's pointer still holds the old address and must not be used again.
    kesu_hal_free_fn_t release = p_cycleh->mem_free_fn_ptr;
    cycle_conv_deinit(&p_cycleh->conv_ctx, release);
    release(p_cycleh);
    return HAL_SUCCESS;
}

// ---- Spreadsheet helpers --------------------------------------------------------------------------

int VLOOKUP_I(int key, const MATRIX_SF_STRUCT *table, int column, int *row_cache) {
    const VECTOR_SF_STRUCT *c = column_of(table, column);
    // A bad table, column or cache yields 0 and leaves the cache as it was. That differs from an
    // unknown key, which yields the value in the first row.
    if (c == nullptr || row_cache == nullptr) return 0;
    const int r = lookup_row(key, table, row_cache);
    return (c->i != nullptr && r < c->len) ? c->i[r] : 0;
}

float VLOOKUP_F(int key, const MATRIX_SF_STRUCT *table, int column, int *row_cache) {
    const VECTOR_SF_STRUCT *c = column_of(table, column);
    if (c == nullptr || row_cache == nullptr) return 0.0f;
    const int r = lookup_row(key, table, row_cache);
    // A column that holds integers has no float data and reads as 0 here.
    return (c->f != nullptr && r < c->len) ? c->f[r] : 0.0f;
}

int MIN_I_2(int a, int b) { return a < b ? a : b; }
int MIN_I_3(int a, int b, int c) { return MIN_I_2(MIN_I_2(a, b), c); }
int MIN_I_4(int a, int b, int c, int d) { return MIN_I_2(MIN_I_3(a, b, c), d); }
int MAX_I_2(int a, int b) { return a > b ? a : b; }
int MAX_I_3(int a, int b, int c) { return MAX_I_2(MAX_I_2(a, b), c); }
int MAX_I_4(int a, int b, int c, int d) { return MAX_I_2(MAX_I_3(a, b, c), d); }
// Comparing with NaN is false, so the second argument is returned whenever either one is NaN: a
// NaN in a is dropped, a NaN in b is passed on. Argument order therefore matters.
float MIN_F_2(float a, float b) { return a < b ? a : b; }
float MIN_F_3(float a, float b, float c) { return MIN_F_2(MIN_F_2(a, b), c); }
float MIN_F_4(float a, float b, float c, float d) { return MIN_F_2(MIN_F_3(a, b, c), d); }
// Follows the same NaN rule as MIN_F_2(). The models' MAX_F_2(0.0f, x) thus lets a NaN in x
// through to the final conversion.
float MAX_F_2(float a, float b) { return a > b ? a : b; }
float MAX_F_3(float a, float b, float c) { return MAX_F_2(MAX_F_2(a, b), c); }
float MAX_F_4(float a, float b, float c, float d) { return MAX_F_2(MAX_F_3(a, b, c), d); }
