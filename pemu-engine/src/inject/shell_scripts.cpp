// The three scripts of the shell integration, as they are written into the
// engine's folder.

#include "pemu/engine/inject/shell_integration.hpp"

namespace pemu::engine::inject::shell_integration {

std::string_view zshenv_script() {
    static constexpr std::string_view text = R"PEMU(# The engine's ZDOTDIR for one moment: it hands zsh back the user's own
# folder at once and loads the marks for interactive shells.
builtin typeset -g _pemu_dir="$ZDOTDIR"
if [[ -n "${PEMU_ZSH_ZDOTDIR+set}" ]]; then
    builtin export ZDOTDIR="$PEMU_ZSH_ZDOTDIR"
    builtin unset PEMU_ZSH_ZDOTDIR
else
    builtin unset ZDOTDIR
fi
{
    builtin typeset _pemu_file="${ZDOTDIR-$HOME}/.zshenv"
    [[ -r "$_pemu_file" ]] && builtin source "$_pemu_file"
} always {
    if [[ -o interactive && -r "$_pemu_dir/pemu.zsh" ]]; then
        builtin source "$_pemu_dir/pemu.zsh"
    fi
    builtin unset _pemu_file _pemu_dir
}
)PEMU";
    return text;
}

std::string_view zsh_marks_script() {
    static constexpr std::string_view text = R"PEMU(# Prompt and command marks for an interactive zsh, loaded before the
# user's other start files; the hooks move behind every framework's at the
# first prompt.
[[ -o interactive ]] || builtin return 0
(( ${+_pemu_command_running} )) && builtin return 0
builtin typeset -gi _pemu_command_running=0

_pemu_precmd() {
    builtin local _pemu_status=$?
    builtin local _pemu_percent=0
    [[ -o prompt_percent ]] && _pemu_percent=1
    builtin emulate -L zsh
    if (( _pemu_command_running )); then
        _pemu_command_running=0
        (( ${+_p9k__iterm_cmd} )) || builtin print -rn -- $'\e]133;D;'"$_pemu_status"$'\a'
    fi
    if (( _pemu_percent )) && [[ "$PS1" != *$'\e]133;B'* ]]; then
        PS1=$'%{\e]133;A\a%}'"$PS1"$'%{\e]133;B\a%}'
    fi
    builtin return $_pemu_status
}

_pemu_preexec() {
    _pemu_command_running=1
    (( ${+_p9k__iterm_cmd} )) || builtin print -rn -- $'\e]133;C\a'
}

_pemu_deferred_init() {
    precmd_functions=(${precmd_functions:#_pemu_deferred_init})
    precmd_functions=(${precmd_functions:#_pemu_precmd} _pemu_precmd)
    preexec_functions=(${preexec_functions:#_pemu_preexec} _pemu_preexec)
    _pemu_precmd
}

(( ${+__p9k_force_term_shell_integration} )) || builtin typeset -gri __p9k_force_term_shell_integration=1
builtin typeset -ga precmd_functions preexec_functions
precmd_functions=(_pemu_deferred_init $precmd_functions)
)PEMU";
    return text;
}

std::string_view bash_marks_script() {
    static constexpr std::string_view text = R"PEMU(# Prompt and command marks for an interactive bash. Loaded once, at the
# first prompt, by the bootstrap the engine put at the front of
# PROMPT_COMMAND, so every start-up file and prompt framework has run. It
# keeps $? and $_ as the user's own prompt code sees them and runs under
# set -u.
if [[ $- == *i* && -z "${__pemu_loaded-}" ]]; then
    __pemu_loaded=1
    # The bootstrap came through the environment; the shell's programs
    # must not inherit it.
    builtin export -n PROMPT_COMMAND

    __pemu_ran=
    __pemu_armed=
    __pemu_debug_status=0
    __pemu_debug_last=

    # Stands where the bootstrap stood, so the hooks after it see $? as it was.
    __pemu_keep() { return $?; }

    __pemu_precmd() {
        local __pemu_status=$?
        __pemu_armed=
        if [[ "${__pemu_ran-}" == 1 ]]; then
            __pemu_ran=
            builtin printf '\033]133;D;%s\007' "$__pemu_status"
        fi
        return $__pemu_status
    }

    __pemu_prompt_end() {
        local __pemu_status=$?
        if [[ "${PS1-}" != *'133;B'* ]]; then
            PS1='\[\033]133;A\007\]'"${PS1-}"'\[\033]133;B\007\]'
        fi
        __pemu_armed=1
        return $__pemu_status
    }

    __pemu_preexec() {
        __pemu_armed=
        __pemu_ran=1
        builtin printf '\033]133;C\007'
    }

    __pemu_debug() {
        __pemu_debug_status=$1
        __pemu_debug_last=${2-}
        [[ -n "${__pemu_armed-}" && -z "${COMP_LINE-}" ]] || return 0
        [[ "${BASH_COMMAND-}" == *__pemu_* ]] && return 0
        if [[ "$__pemu_armed" == boot ]]; then
            local __pemu_hook
            for __pemu_hook in "${__pemu_boot_prompt_command[@]}"; do
                [[ -n "${BASH_COMMAND-}" && "$__pemu_hook" == *"$BASH_COMMAND"* ]] && return 0
            done
            __pemu_boot_prompt_command=()
        fi
        __pemu_preexec
    }

    # Hands the stored status on, so the trap after it sees $? and $_ unchanged.
    __pemu_restore() { return "${1-0}"; }

    __pemu_install() {
        local __pemu_bootstrap=". '${BASH_SOURCE[0]}'; builtin eval \"\${__pemu_trap_install-}\""
        local __pemu_first=__pemu_precmd
        __pemu_boot_prompt_command=("${PROMPT_COMMAND[@]}")
        if [[ -n "${bash_preexec_imported-}${__bp_imported-}" ]]; then
            # bash-preexec owns the DEBUG trap.
            precmd_functions=(__pemu_precmd "${precmd_functions[@]}")
            preexec_functions+=(__pemu_preexec)
            __pemu_first=
        else
            __pemu_trap=1
        fi
        if [[ "$(builtin declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
            local -a __pemu_hooks=()
            [[ -n $__pemu_first ]] && __pemu_hooks+=("$__pemu_first")
            local __pemu_hook
            for __pemu_hook in "${PROMPT_COMMAND[@]}"; do
                __pemu_hooks+=("${__pemu_hook//"$__pemu_bootstrap"/__pemu_keep}")
            done
            __pemu_hooks+=(__pemu_prompt_end)
            PROMPT_COMMAND=("${__pemu_hooks[@]}")
        else
            local __pemu_old=${PROMPT_COMMAND-}
            __pemu_old=${__pemu_old//"$__pemu_bootstrap"/__pemu_keep}
            PROMPT_COMMAND="${__pemu_first:+$__pemu_first$'\n'}$__pemu_old"$'\n'__pemu_prompt_end
        fi
    }
    __pemu_install
    builtin unset -f __pemu_install

    if [[ -n "${__pemu_trap-}" ]]; then
        # Run by the bootstrap after this file: a DEBUG trap set while a
        # file is sourced does not outlive it.
        IFS= builtin read -r -d '' __pemu_trap_install <<'__PEMU_TRAP__' || :
__pemu_t=$(builtin trap -p DEBUG)
if [[ -z $__pemu_t ]]; then
    builtin trap '__pemu_debug "$?" "$_"; : "$__pemu_debug_last"' DEBUG
else
    __pemu_t=${__pemu_t#trap -- }
    __pemu_t=${__pemu_t% DEBUG}
    builtin eval "__pemu_t=$__pemu_t"
    builtin trap '__pemu_debug "$?" "$_"; __pemu_restore "$__pemu_debug_status" "$__pemu_debug_last"; '"$__pemu_t" DEBUG
fi
builtin unset __pemu_t __pemu_trap __pemu_trap_install
__PEMU_TRAP__
    fi

    __pemu_first_prompt() {
        __pemu_prompt_end
        __pemu_armed=boot
    }
    __pemu_first_prompt
    builtin unset -f __pemu_first_prompt
fi
)PEMU";
    return text;
}

}  // namespace pemu::engine::inject::shell_integration
