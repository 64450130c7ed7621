<?php
// The Peso of each section in each file, as PHP's parse_ini_file reads it
// with its defaults (the last section of a name and the last entry win), for
// the readers test of profile_test.
//
//   php ini_reader.php SECTIONS FILE...
//
// One line per file (counted from 0) and section: the number, a tab, the
// section, a tab, and "=" with the value or "!" where there is none; a file
// that the parser refuses gives the number, a tab and "!refused".
error_reporting(0);
$sections = explode(',', $argv[1]);
foreach (array_slice($argv, 2) as $i => $file) {
    $ini = parse_ini_file($file, true);
    if ($ini === false) {
        echo "$i\t!refused\n";
        continue;
    }
    foreach ($sections as $s) {
        if (isset($ini[$s]) && array_key_exists('Peso', $ini[$s])) {
            echo "$i\t$s\t=" . $ini[$s]['Peso'] . "\n";
        } else {
            echo "$i\t$s\t!\n";
        }
    }
}
