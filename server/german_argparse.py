"""argparse in German: the kit's commands speak to the administrator in one language.

argparse looks its fixed texts up through gettext at the moment it prints them; the kit ships
no message catalogue, so the German texts are given here and the lookup is replaced."""

import argparse

TEXTS = {
    "usage: ": "Aufruf: ",
    "options": "Optionen",
    "optional arguments": "Optionen",
    "positional arguments": "Argumente",
    "show this help message and exit": "diese Hilfe zeigen und enden",
    "%(prog)s: error: %(message)s\n": "%(prog)s: Fehler: %(message)s\n",
    "the following arguments are required: %s": "diese Angaben fehlen: %s",
    "unrecognized arguments: %s": "unbekannte Angaben: %s",
    "argument %(argument_name)s: %(message)s": "Angabe %(argument_name)s: %(message)s",
    "not allowed with argument %s": "geht nicht zusammen mit %s",
    "expected one argument": "braucht einen Wert",
    "invalid %(type)s value: %(value)r": "ungültiger Wert: %(value)r",
    "invalid choice: %(value)r (choose from %(choices)s)": "ungültige Wahl: %(value)r (möglich: %(choices)s)",
    "ambiguous option: %(option)s could match %(matches)s": "mehrdeutige Angabe: %(option)s passt zu %(matches)s",
}


def install():
    argparse._ = lambda text: TEXTS.get(text, text)
    argparse.ngettext = lambda single, plural, n: TEXTS.get(single if n == 1 else plural,
                                                            single if n == 1 else plural)
