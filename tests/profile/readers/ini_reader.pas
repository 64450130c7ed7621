{ The Peso of each section in each file, as Free Pascal's IniFiles reads it
  (what Delphi programs use), for the readers test of profile_test.

    ini_reader tinifile|tmeminifile SECTIONS FILE...

  SECTIONS is a comma-separated list. For each file (counted from 0) and
  section, one line: the file's number, a tab, the section, a tab, and "="
  with the value or "!" where there is none. }
program ini_reader;
{$mode objfpc}{$H+}
uses Classes, IniFiles, SysUtils;

const
  Missing = #1'missing'#1;

function ReadPeso(const Mode, FileName, Section: string): string;
var
  Ini: TCustomIniFile;
begin
  if Mode = 'tmeminifile' then
    Ini := TMemIniFile.Create(FileName)
  else
    Ini := TIniFile.Create(FileName);
  try
    Result := Ini.ReadString(Section, 'Peso', Missing);
  finally
    Ini.Free;
  end;
end;

var
  Sections: TStringList;
  F, S: Integer;
  Value: string;
begin
  if ParamCount < 3 then Halt(2);
  Sections := TStringList.Create;
  Sections.CommaText := ParamStr(2);
  for F := 3 to ParamCount do
    for S := 0 to Sections.Count - 1 do
    begin
      Value := ReadPeso(ParamStr(1), ParamStr(F), Sections[S]);
      if Value = Missing then
        WriteLn(F - 3, #9, Sections[S], #9, '!')
      else
        WriteLn(F - 3, #9, Sections[S], #9, '=', Value);
    end;
  Sections.Free;
end.
